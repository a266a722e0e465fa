#pragma once
// Running C++ work with the interpreter lock released, in a way that survives
// the interpreter's exit.
//
// A daemon thread that takes the interpreter lock back once the interpreter has
// begun to finalize is ended by CPython (before 3.14) with pthread_exit, which
// unwinds the thread's stack; unwinding through a destructor that may not
// throw, such as the one of py::gil_scoped_release that takes the lock back,
// terminates the whole process. So the lock is taken back here in plain code,
// and never by a thread other than the exiting one once the interpreter's exit
// has begun: such a thread waits forever instead (as CPython 3.14 makes it
// wait), and the process ends around it.
//
// "Begun" is known exactly: every module that releases the lock registers
// exit_hook() with atexit, whose handlers run before CPython marks itself as
// finalizing. The hook raises a flag and waits (with the interpreter lock
// released) until every thread that was already taking the lock back has it;
// a thread checks the flag under the same mutex before it starts to take the
// lock back. No thread can therefore reach the interpreter lock after the
// finalizing mark.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

namespace dravik_bindings {

namespace detail {

struct exit_state {
  std::mutex mutex;
  std::condition_variable returned;
  bool exiting = false;
  std::thread::id exiting_thread;  // the thread that runs the atexit handlers
  std::size_t returning = 0;       // threads between the check and holding the lock
};

// Never destroyed: a thread that waits forever may still hold a reference to
// it while the process's static objects are torn down.
inline exit_state& exit_shared() {
  static exit_state* state = new exit_state;
  return *state;
}

[[noreturn]] inline void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Takes the interpreter lock back for the thread state `saved`.
inline void take_back(PyThreadState* saved) {
  exit_state& s = exit_shared();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.exiting && std::this_thread::get_id() != s.exiting_thread) {
      lock.unlock();
      wait_forever();
    }
    ++s.returning;
  }
  PyEval_RestoreThread(saved);
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.returning;
  s.returned.notify_all();
}

}  // namespace detail

// The atexit handler; called with the interpreter lock held.
inline void exit_hook() {
  detail::exit_state& s = detail::exit_shared();
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.exiting = true;
    s.exiting_thread = std::this_thread::get_id();
    s.returned.wait(lock, [&s] { return s.returning == 0; });
  }
  PyEval_RestoreThread(saved);
}

// Registers exit_hook with atexit; call once from a module's body. A module
// must also do, in its body, whatever would otherwise release and take back
// the interpreter lock on first use outside without_gil (pybind11 looks up
// numpy's API so, on the first array made): a first use that a daemon thread
// makes while the interpreter exits would end the process.
inline void register_exit_hook() {
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&exit_hook));
}

// Looks up numpy's API for pybind11 now, if numpy is there: the first lookup
// releases the interpreter lock and takes it back, which must not first
// happen in a daemon thread while the interpreter exits.
inline void prepare_numpy() {
  try {
    pybind11::detail::npy_api::get();
  } catch (const pybind11::error_already_set&) {
    // No numpy: no array can be made later either.
  }
}

// Runs work() with the interpreter lock released; an exception from work() is
// rethrown once the lock is held again. work() must not touch Python objects.
template <class Work>
void without_gil(Work&& work) {
  PyThreadState* saved = PyEval_SaveThread();
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  detail::take_back(saved);
  if (error) std::rethrow_exception(error);
}

}  // namespace dravik_bindings
