// The crash hook: a failure of any client thread leaves a "PANIC: " entry with a backtrace in
// <Documents>/client-crash.log, a time-stamped entry in the diagnostic log and a line on
// standard error, all masked. Exceptions end only their thread, through the guard every client
// thread body runs in; fatal signals and std::terminate write the entry, then the process dies.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qyx::client::app {

// Records one crash of the calling thread, with its backtrace. Never fails its caller.
void write_crash_log(std::string_view description);

// Installs std::set_terminate and the SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT handlers.
// The first step of the client's start-up.
void install_crash_hook();

// Runs `body`; an exception escaping it is recorded ("thread '<name>': <what>") and ends it.
void run_guarded(std::string_view thread_name, const std::function<void()>& body);

// A thread whose body runs under run_guarded.
std::thread start_guarded_thread(std::string thread_name, std::function<void()> body);

}  // namespace qyx::client::app
