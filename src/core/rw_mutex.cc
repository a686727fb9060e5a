/*
 * Each locking method maps to one pthread call on rw_, whose writer preference the constructor
 * fixes for the object's life. The blocking calls cannot return an error, so they abort rather
 * than let a caller go on without the lock; the try forms return false.
 */
#include "core/rw_mutex.h"

#include <cstdlib>

namespace vantrel {

WriterPreferringSharedMutex::WriterPreferringSharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's writer preference; "nonrecursive" is the kind that really blocks
  // new readers while a writer waits.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringSharedMutex::~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringSharedMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
bool WriterPreferringSharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
// pthread releases either mode with the same call, so this and unlock_shared are identical.
void WriterPreferringSharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterPreferringSharedMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
bool WriterPreferringSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterPreferringSharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace vantrel
