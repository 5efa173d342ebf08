#include "ETWMonitorCommon/Utility/ThreadPool.h"

// The agent's pools all use int tags; instantiating them once here keeps that work out
// of every file that queues a task.
template class TaggedThreadPoolTask<int>;
template class ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;
