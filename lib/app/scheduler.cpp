// Deferred tasks run by the event loop, one-shot calls and the SIGALRM
// interval timer.
#include "lib/app/scheduler.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/btrace.h"
#include "lib/log/log.h"

// Runs queued calls one at a time from a repeating period-0 timer, so that work put off by one
// piece of code is done on a later pass of the event loop. Adding to an empty queue arms the
// timer, and the pass that finds or leaves the queue empty disarms it. One-shot calls bypass the
// queue and carry a timer of their own. The interval timer is separate again: its callback and
// argument are shared with a signal handler, so they are changed only while the signal is blocked.
struct scheduler __app_thread_scheduler;

void scheduler_init(struct scheduler *s) {
  s->timer = nullptr;
  s->head = nullptr;
}

int scheduler_enable(struct scheduler *s) {
  if (!s->timer) {
    s->timer = _create_timer(0, s, scheduler_callback, "scheduler_callback");
    if (!s->timer) return -1;
  }
  start_timer(s->timer, -1);
  return 0;
}

int scheduler_disable(struct scheduler *s) {
  if (s->timer) stop_timer(s->timer);
  return 0;
}

// The timer pointer stays set, so a later add to the emptied queue can arm the same timer again.
void scheduler_release(struct scheduler *s) {
  if (s->timer) stop_timer(s->timer);
  struct task *t = s->head;
  while (t) {
    struct task *next = t->next;
    free(t);
    t = next;
  }
  s->head = nullptr;
}

// A lower priority than the head goes in front; otherwise the task goes
// before the first later task whose priority is lower than its own, so
// equal priorities keep the order in which they were added.
static void queue_insert(struct scheduler *s, struct task *t) {
  if (!s->head || t->priority < s->head->priority) {
    t->next = s->head;
    s->head = t;
    return;
  }
  // Only neighbours are compared, not the whole queue: adding 4 to the queue 3, 5 passes the 5 (5
  // >= 4) and gives 3, 5, 4.
  struct task *prev = s->head;
  while (prev->next && prev->next->priority >= t->priority) prev = prev->next;
  t->next = prev->next;
  prev->next = t;
}

int scheduler_add_task(struct scheduler *s, void *object, task_func_t func, int priority) {
  scheduler_delete_task(s, object, func);
  struct task *t = static_cast<struct task *>(calloc(1, sizeof *t));
  if (!t) return -1;
  t->priority = priority;
  t->object = object;
  t->func = func;
  btrace(t->origin, TASK_ORIGIN_DEPTH);
  // Taken after the delete and before the insert: replacing the only queued task counts as
  // starting from empty and arms the timer again.
  bool was_empty = s->head == nullptr;
  queue_insert(s, t);
  if (was_empty) scheduler_enable(s);
  return 0;
}

int scheduler_delete_task(struct scheduler *s, void *object, task_func_t func) {
  // Walking the links rather than the tasks lets the head be removed like any other. The first
  // match ends the search because adding keeps pairs unique.
  for (struct task **link = &s->head; *link; link = &(*link)->next) {
    struct task *t = *link;
    if (t->object == object && t->func == func) {
      *link = t->next;
      free(t);
      return 0;
    }
  }
  return -1;
}

void scheduler_delete_all(struct scheduler *s, void *object) {
  struct task **link = &s->head;
  while (*link) {
    struct task *t = *link;
    if (t->object == object) {
      *link = t->next;
      free(t);
    } else {
      // Advances only past a task that is kept; after a removal the link already points at the
      // next candidate.
      link = &t->next;
    }
  }
}

void scheduler_callback(void *arg) {
  struct scheduler *s = static_cast<struct scheduler *>(arg);
  struct task *t = s->head;
  // Reached when deletions emptied the queue while the timer was still armed.
  if (!t) {
    scheduler_disable(s);
    return;
  }
  // Unlinked before the call: the task may add or cancel tasks, its own
  // pair included, without touching this record.
  s->head = t->next;
  task_func_t func = t->func;
  void *object = t->object;
  free(t);
  if (log_function_enter(reinterpret_cast<const void *>(func))) func(object);
  log_function_exit(reinterpret_cast<const void *>(func));
  // Looked at after the call, so a task that queued itself again keeps the timer running. The
  // scheduler must therefore outlive the task it runs.
  if (!s->head) scheduler_disable(s);
}

int schedule_task(void *object, task_func_t func, int priority) {
  return scheduler_add_task(&__app_thread_scheduler, object, func, priority);
}

int cancel_task(void *object, task_func_t func) {
  return scheduler_delete_task(&__app_thread_scheduler, object, func);
}

void cancel_all_task(void *object) { scheduler_delete_all(&__app_thread_scheduler, object); }

void unregister_object(void *object) {
  unregister_socks_of(object);
  scheduler_delete_all(&__app_thread_scheduler, object);
}

// --- one-shot calls ----------------------------------------------------------

struct single_shot_rec {
  void *object;
  task_func_t callback;
  struct app_timer *timer;
};

// The caller gets no handle to cancel with, so the object must stay valid until the call has run.
int single_shot(int delay_ms, void *object, task_func_t callback) {
  struct single_shot_rec *r = static_cast<struct single_shot_rec *>(calloc(1, sizeof *r));
  if (!r) return -1;
  r->object = object;
  r->callback = callback;
  r->timer = _create_timer(delay_ms, r, single_shot_call_back, "call_back");
  if (!r->timer) {
    free(r);
    return -1;
  }
  start_timer(r->timer, 1);
  return 0;
}

void single_shot_call_back(void *record) {
  struct single_shot_rec *r = static_cast<struct single_shot_rec *>(record);
  r->callback(r->object);
  destroy_timer(r->timer);
  free(r);
}

// --- interval timer ----------------------------------------------------------

static void *volatile itimer_arg;
static itimer_func_t volatile itimer_callback;

int register_itimer(void *arg, itimer_func_t callback) {
  // An alarm between the two stores would call one pair's callback with the
  // other pair's argument.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // The old mask is kept so that a caller who already had SIGALRM blocked finds it still blocked
  // afterwards.
  sigprocmask(SIG_BLOCK, &alarm, &old);
  itimer_arg = arg;
  itimer_callback = callback;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  signal(SIGALRM, sigalarm_handler);
  return 0;
}

void sigalarm_handler(int sig) {
  (void)sig;
  itimer_func_t cb = itimer_callback;
  if (cb) cb(itimer_arg);
  // Where signal() resets the disposition on delivery, the next alarm would otherwise end the
  // process.
  signal(SIGALRM, sigalarm_handler);
}

// 1500 gives 1 s and 500000 us; -1 gives a negative tv_usec, which setitimer() rejects.
static struct timeval ms_to_tv(int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// A first_ms of 0 disarms the timer, whatever the interval.
int start_itimer(int first_ms, int interval_ms) {
  signal(SIGALRM, sigalarm_handler);
  struct itimerval it;
  it.it_value = ms_to_tv(first_ms);
  it.it_interval = ms_to_tv(interval_ms);
  return setitimer(ITIMER_REAL, &it, nullptr);
}

int stop_itimer(void) {
  struct itimerval it;
  memset(&it, 0, sizeof it);
  return setitimer(ITIMER_REAL, &it, nullptr);
}
