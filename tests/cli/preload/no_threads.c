/* Loaded into tovrin by the start-up tests: a thread being started ends the
   process at once with status 99 and says so, so a test sees any thread. */
#include <pthread.h>
#include <unistd.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const char said[] = "a thread was started\n";
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  if (write(2, said, sizeof said - 1) < 0) _exit(98);
  _exit(99);
}
