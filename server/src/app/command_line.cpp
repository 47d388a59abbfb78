/*
 * Turns the argument list into one mode or a refusal, and builds the help and version texts.
 * Parsing looks for the deciding flags anywhere in the list first, then walks it once to refuse
 * what does not belong.
 */
#include "app/command_line.hpp"

#include <algorithm>

#include "base/version.hpp"

namespace qyx::app {

std::variant<ServerMode, CommandLineError> parse_server_command_line(const std::vector<std::string>& args) {
  // Skips the program path, and copes with an empty list, which ends up as Serve.
  const auto has = [&](std::string_view a) { return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), a) != args.end(); };
  // Answered before the walk below, so --help works even beside an unknown argument.
  if (has("--help") || has("-h")) return ServerMode::Help;
  if (has("--version")) return ServerMode::Version;
  // Known before the walk, so --port is accepted on either side of --embed-worker. The value after
  // it is skipped unread: `--port 5000 --embed-worker` gives EmbedWorker.
  const bool worker = has("--embed-worker");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--embed-worker" || a == "--dump-tools") continue;
    if (a == "--port" && worker) {
      ++i;  // its value; a missing one is the worker's own error
      continue;
    }
    if (a == "--port") return CommandLineError{"qyx-server: --port только для --embed-worker; порт сервера задаёт QYX_PORT"};
    return CommandLineError{"qyx-server: неизвестный аргумент «" + a + "» (qyx-server --help)"};
  }
  if (worker) return ServerMode::EmbedWorker;
  if (has("--dump-tools")) return ServerMode::DumpTools;
  return ServerMode::Serve;
}

std::string server_help_text() {
  return std::string("qyx-server ") + base::kVersion +
         " — сервер Vandrel\n"
         "\n"
         "Запуск:\n"
         "  qyx-server                          сервер HTTP API (порт QYX_PORT, по умолчанию 47801)\n"
         "  qyx-server --embed-worker --port N  процесс эмбеддингов на 127.0.0.1:N (его запускает сам сервер)\n"
         "  qyx-server --dump-tools             печатает полный каталог инструментов одной строкой JSON\n"
         "  qyx-server --version                версия\n"
         "  qyx-server --help                   эта справка\n"
         "\n"
         "Настройки — переменные окружения QYX_* и ports.json рядом с программой;\n"
         "их список — в README.md, разделы «Settings worth knowing» и «More settings».\n";
}

std::string server_version_text() { return std::string("qyx-server ") + base::kVersion + "\n"; }

}  // namespace qyx::app
