// Linked into every executable of a ThreadSanitizer build only.
//
// The Kafka library runs its threads through the C11 thread calls of the C
// library (thrd_create, mtx_lock, cnd_wait ...). The C library implements them
// on its internal pthread entry points, which the sanitizer does not intercept:
// a thread started that way has no sanitizer state and crashes on its first
// intercepted call, and the locks it takes are invisible, so every hand-over
// through the library's queues would read as a race. Defined here, these calls
// go through the public pthread functions the sanitizer watches. The C11 types
// are the pthread types in this C library (same size and layout).
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <threads.h>

#include <new>

namespace {

struct Start {
  thrd_start_t fn;
  void* arg;
};

void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.fn(s.arg)));
}

int FromErrno(int rc) {
  if (rc == 0) return thrd_success;
  if (rc == ETIMEDOUT) return thrd_timedout;
  if (rc == EBUSY) return thrd_busy;
  if (rc == ENOMEM) return thrd_nomem;
  return thrd_error;
}

pthread_mutex_t* M(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* C(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));
static_assert(sizeof(thrd_t) == sizeof(pthread_t));
static_assert(sizeof(once_flag) == sizeof(pthread_once_t));

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t fn, void* arg) {
  auto* s = new (std::nothrow) Start{fn, arg};
  if (!s) return thrd_nomem;
  const int rc = pthread_create(reinterpret_cast<pthread_t*>(thr), nullptr, Trampoline, s);
  if (rc != 0) delete s;
  return FromErrno(rc);
}

int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  const int rc = pthread_join(static_cast<pthread_t>(thr), &out);
  if (rc == 0 && res) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
  return FromErrno(rc);
}

int thrd_detach(thrd_t thr) { return FromErrno(pthread_detach(static_cast<pthread_t>(thr))); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(M(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return FromErrno(rc);
}

int mtx_lock(mtx_t* m) { return FromErrno(pthread_mutex_lock(M(m))); }
int mtx_trylock(mtx_t* m) { return FromErrno(pthread_mutex_trylock(M(m))); }
int mtx_timedlock(mtx_t* m, const struct timespec* at) { return FromErrno(pthread_mutex_timedlock(M(m), at)); }
int mtx_unlock(mtx_t* m) { return FromErrno(pthread_mutex_unlock(M(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(M(m)); }

int cnd_init(cnd_t* c) { return FromErrno(pthread_cond_init(C(c), nullptr)); }
int cnd_signal(cnd_t* c) { return FromErrno(pthread_cond_signal(C(c))); }
int cnd_broadcast(cnd_t* c) { return FromErrno(pthread_cond_broadcast(C(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return FromErrno(pthread_cond_wait(C(c), M(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* at) {
  return FromErrno(pthread_cond_timedwait(C(c), M(m), at));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(C(c)); }

void call_once(once_flag* flag, void (*fn)(void)) { pthread_once(reinterpret_cast<pthread_once_t*>(flag), fn); }

}  // extern "C"
