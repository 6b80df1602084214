// Deferred tasks (one per timer pass), one-shot calls, interval timer.
#ifndef VOK_APP_SCHEDULER_H
#define VOK_APP_SCHEDULER_H

struct app_timer;
typedef void (*task_func_t)(void *object);

enum { TASK_ORIGIN_DEPTH = 20 };

struct task {
  int priority;
  void *object;
  task_func_t func;
  struct task *next;
  void *origin[TASK_ORIGIN_DEPTH];
};

struct scheduler {
  struct app_timer *timer;
  struct task *head;
};

extern struct scheduler __app_thread_scheduler;

void scheduler_init(struct scheduler *s);
int scheduler_enable(struct scheduler *s);
int scheduler_disable(struct scheduler *s);
void scheduler_release(struct scheduler *s);
int scheduler_add_task(struct scheduler *s, void *object, task_func_t func, int priority);
int scheduler_delete_task(struct scheduler *s, void *object, task_func_t func);
void scheduler_delete_all(struct scheduler *s, void *object);
void scheduler_callback(void *s);
int schedule_task(void *object, task_func_t func, int priority);
int cancel_task(void *object, task_func_t func);
void cancel_all_task(void *object);
void unregister_object(void *object);

int single_shot(int delay_ms, void *object, task_func_t callback);
void single_shot_call_back(void *record);

typedef void (*itimer_func_t)(void *arg);
int register_itimer(void *arg, itimer_func_t callback);
int start_itimer(int first_ms, int interval_ms);
int stop_itimer(void);
void sigalarm_handler(int sig);

#endif
