// The async runtime: tasks, sleeping and intervals, queues, watched values, the async lock,
// blocking work and select.
//
// - nivra::rt::spawn starts a task on a worker thread of its own; discarding its nivra::rt::Task
// handle
//   leaves it running, abort() asks it to stop.
// - Every rt wait (sleep, interval, queue pop or push, watched value, lock, join, run_blocking,
//   select) ends with WaitError::aborted (or its equivalent) once the running task is aborted,
//   and every later wait of that task ends the same way at once, so a task's loop ends at its
//   next wait. Work that does not wait is left to finish; an aborted task's result is dropped.
// - Waits outside a task never abort.
// - Timed waits measure nivra::rt::now(), which a test can drive with nivra::rt::ManualClock.
//
// The session loop's wait, for example: hold the channel's receiver lock for one round and wait
// for the tick or the next message, whichever is ready first (random order when both are):
//
//   auto rx = channel_rx.lock();            // nivra::rt::Mutex<nivra::rt::Receiver<Bytes>>
//   auto won = nivra::rt::select(tick, *rx);       // nivra::rt::Interval tick(1s)
//   if (won && *won == 1) auto msg = rx->try_pop();  // a message, or WaitError::closed
#pragma once

#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/oneshot.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/timer.h"
#include "rt/watch.h"
