// Scoped ownership of a POSIX mutex, so every path out of a step releases what it took.
#ifndef TAZU_M_AUDIO_MUTEX_GUARD_H
#define TAZU_M_AUDIO_MUTEX_GUARD_H

#include <pthread.h>

namespace tazu
{

class mutex_guard
{
  public:
    explicit mutex_guard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~mutex_guard() { pthread_mutex_unlock(&mutex_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

} // namespace tazu

#endif
