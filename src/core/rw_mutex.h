// WriterPreferringSharedMutex: a reader/writer lock that lets a waiting writer
// in before readers that come after it. std::shared_mutex (a default glibc
// rwlock) prefers readers, so under constant traffic a writer such as a
// plugin's Shutdown could wait without end behind a stream of new readers;
// with this lock it waits only for the readers already inside.
//
// Meets the SharedMutex requirements (works with std::shared_lock and
// std::unique_lock). Not recursive: a thread that holds it for reading must
// not take it for reading again, or it can deadlock behind a waiting writer.
#pragma once

#include <pthread.h>

namespace vantrel {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex();
  ~WriterPreferringSharedMutex();
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace vantrel
