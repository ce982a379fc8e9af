// Process entry of the desktop client.
#include <cstdio>
#include <cstring>

#include "zelt/build_info.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s %s\n", zelt::build::kVersion, zelt::build::kCommit);
    return 0;
  }
  // Start-up of the client (servers, account connection, window) is not built yet.
  std::fprintf(stderr, "ZELT AI 电脑端 %s：客户端启动流程尚未完成，目前仅支持 -version。\n",
               zelt::build::kVersion);
  return 1;
}
