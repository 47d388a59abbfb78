/*
 * Records failures of client threads and decides how much ends with them. Three paths meet in
 * write_crash_log(): a fatal signal, std::terminate, and an exception caught by run_guarded(). The
 * first two take the process down after the entry is written; the third ends only the guarded
 * body. The signal and terminate hooks are process-wide and need install_crash_hook() first, while
 * run_guarded() works without it.
 */
#include "app/crash_log.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "app/client_log.hpp"
#include "common/core/fs.hpp"
#include "common/core/redact.hpp"

namespace qyx::client::app {

namespace {

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The names come as one allocated block, so a single free releases them all. It is null when the
  // allocation fails, and bare addresses are printed instead.
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    if (names) {
      out += names[i];
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
    out += '\n';
  }
  std::free(names);
  if (!out.empty()) out.pop_back();
  return out;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_fatal_signal(int sig) {
  // Back to the default first, so a fault inside the hook, or the raise below, ends the process.
  ::signal(sig, SIG_DFL);
  write_crash_log(std::string(signal_name(sig)) + " (" + strsignal(sig) + ")");
  ::raise(sig);
}

void on_terminate() {
  std::string what = "std::terminate without an active exception";
  // std::terminate can also be reached without an exception, for instance when a joinable
  // std::thread is destroyed; the default text then stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of an unknown type";
    }
  }
  write_crash_log(what);
  // abort() would write the entry a second time through the SIGABRT handler.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void write_crash_log(std::string_view description) {
  const std::string text = "PANIC: " + std::string(description) + "\n" + capture_backtrace();
  // Gets the unmasked text because it masks its own line; the copy masked below serves the crash
  // file and standard error.
  append_diag_log(text);
  const auto dir = user_documents_dir();
  // Errors here and in the append are dropped, so the line on standard error is still written when
  // the folder cannot be used.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string masked = core::redact_secrets(text);
  (void)core::append_file(dir / "client-crash.log", masked + "\n\n");
  const std::string line = masked + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
}

void install_crash_hook() {
  std::set_terminate(on_terminate);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

void run_guarded(std::string_view thread_name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The stack is already unwound to this handler, so the backtrace shows the guard and its
    // callers, not the place of the throw.
    write_crash_log("thread '" + std::string(thread_name) + "': " + e.what());
  } catch (...) {
    write_crash_log("thread '" + std::string(thread_name) + "': exception of an unknown type");
  }
}

std::thread start_guarded_thread(std::string thread_name, std::function<void()> body) {
  // The closure owns the name, since the thread may outlive this call and run_guarded() only views
  // it.
  return std::thread([name = std::move(thread_name), body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace qyx::client::app
