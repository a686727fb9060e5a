// Placeholder; the composition root is being built.
int main() { return 0; }
