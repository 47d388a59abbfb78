#include "app/server_main.hpp"

int main(int argc, char** argv) { return qyx::app::run_server_runtime(argc, argv); }
