// Deferred tasks (one per timer pass), one-shot calls, interval timer.
//
// Everything but the interval timer runs on the event loop's thread, inside
// the timer pass of the loop (timer.h).  The interval timer's callback runs
// in the SIGALRM handler and must restrict itself to what is safe there.
#ifndef VOK_APP_SCHEDULER_H
#define VOK_APP_SCHEDULER_H

struct app_timer;

// A deferred call; its object is the one given when it was scheduled.
typedef void (*task_func_t)(void *object);

enum { TASK_ORIGIN_DEPTH = 20 };

// One queued call, owned by its scheduler from scheduler_add_task() until it
// has run or has been deleted.  A queue holds at most one task per
// (object, func) pair.
struct task {
  int priority;
  void *object;
  task_func_t func;
  struct task *next;
  // Return addresses of the code that added the task (btrace(), innermost
  // first, 0 beyond the trace's depth; all 0 before btrace_init()).  For
  // diagnostics only: the scheduler never reads it.
  void *origin[TASK_ORIGIN_DEPTH];
};

// A queue of tasks and the period-0 timer that runs them.  Zero-filled
// storage is an initialised scheduler.
struct scheduler {
  struct app_timer *timer;  // created on first need, named "scheduler_callback"
  struct task *head;
};

// The program-wide scheduler, initialised by app_init() and used by
// schedule_task(), cancel_task(), cancel_all_task() and unregister_object().
extern struct scheduler __app_thread_scheduler;

// No timer, empty queue.  Does not free anything: only for a scheduler that
// is new or has been released.
void scheduler_init(struct scheduler *s);

// Arms the scheduler's timer (repeating, period 0), creating it first if
// needed.  Returns 0, or -1 when the timer cannot be created (the
// queued tasks then wait).
int scheduler_enable(struct scheduler *s);

// Disarms the timer; queued tasks stay queued.  Returns 0.
int scheduler_disable(struct scheduler *s);

// Disarms the timer (the timer record is kept for a later enable) and frees
// every queued task.
void scheduler_release(struct scheduler *s);

// Queues func(object), replacing a queued task of the same pair.  Equal
// priorities run in the order added.  A task whose priority is lower than
// the first task's goes to the front; any other goes before the first later
// task of lower priority, or to the end (so mixed priorities give no
// consistent order).  Arms the timer when the queue was empty.  Returns 0,
// or -1 when memory runs out (an earlier task of the pair is then already
// deleted).
int scheduler_add_task(struct scheduler *s, void *object, task_func_t func, int priority);

// Deletes the task of the pair.  Returns 0, or -1 when none is queued.  The
// timer is not touched: an emptied queue disarms it at the next pass.
int scheduler_delete_task(struct scheduler *s, void *object, task_func_t func);

// Deletes every task of the object.  The timer is not touched.
void scheduler_delete_all(struct scheduler *s, void *object);

// The timer's callback (its object is the scheduler): runs the first task,
// on the logged call stack of log.h, and disarms the timer once the queue
// is empty.  A task may add or delete tasks, its own pair included.
void scheduler_callback(void *s);

// scheduler_add_task(), scheduler_delete_task() and scheduler_delete_all()
// on __app_thread_scheduler.
int schedule_task(void *object, task_func_t func, int priority);
int cancel_task(void *object, task_func_t func);
void cancel_all_task(void *object);

// Frees every registry slot (app.h) whose object is the given one, as
// unregister_sock() does, and deletes all its tasks on the program-wide
// scheduler.  Its timers are not touched.
void unregister_object(void *object);

// Calls callback(object) once, delay_ms milliseconds from now, from a timer
// pass ("call_back" timer).  Nothing of the call remains after it ran.
// Returns 0 when armed, -1 when memory runs out (nothing armed).
int single_shot(int delay_ms, void *object, task_func_t callback);

// The one-shot timer's callback: calls the function, then frees the timer
// and the record.
void single_shot_call_back(void *record);

// Interval timer on SIGALRM.  The callback runs in signal context.
typedef void (*itimer_func_t)(void *arg);

// Stores (arg, callback), replacing an earlier pair (never seen half
// replaced by the handler), and installs sigalarm_handler for SIGALRM.
// Returns 0.
int register_itimer(void *arg, itimer_func_t callback);

// Installs sigalarm_handler and arms ITIMER_REAL: first alarm after
// first_ms, then one every interval_ms (0: a single alarm).  Returns the
// setitimer() result (-1 with errno, e.g. EINVAL for a negative time).
int start_itimer(int first_ms, int interval_ms);

// Disarms ITIMER_REAL.  Returns the setitimer() result.
int stop_itimer(void);

// The SIGALRM handler: calls the registered callback, if any, and installs
// itself again.
void sigalarm_handler(int sig);

#endif
