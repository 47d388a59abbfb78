// qyx-client's entry. The client takes no command-line arguments but "--version", which writes
// its version line (also to its log), and "--help"; any other argument is refused rather than
// starting a window the user did not mean to open.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/client_log.hpp"
#include "app/client_main.hpp"
#include "app/crash_log.hpp"
#include "qyx_version.hpp"

namespace {

constexpr const char* kHelp =
    " — окно Vandrel\n"
    "\n"
    "Запуск:\n"
    "  qyx-client            окно с интерфейсом (порт QYX_UI_PORT, по умолчанию 47800); запускает\n"
    "                        qyx-server рядом с собой, если сервер не отвечает\n"
    "  qyx-client --version  версия\n"
    "  qyx-client --help     эта справка\n"
    "\n"
    "Настройки — переменные окружения QYX_* и ports.json рядом с программой;\n"
    "их список — в README.md, разделы «Settings worth knowing» и «More settings».\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("qyx-client %s%s", qyx::kVersion, kHelp);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") != 0) {
      std::fprintf(stderr, "qyx-client: неизвестный аргумент «%s» (qyx-client --help)\n", argv[i]);
      return 2;
    }
  }
  if (argc > 1) {
    qyx::client::app::install_crash_hook();
    qyx::client::app::write_client_log("INFO", std::string("qyx-client ") + qyx::kVersion);
    std::printf("qyx-client %s\n", qyx::kVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const int code = qyx::client::app::client_main();
  // The worker threads are never joined: closing the window ends them with the process.
  std::fflush(nullptr);
  ::_exit(code);
}
