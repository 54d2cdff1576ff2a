// Prints the worker protocol's schema text (six JSON Schema documents, joined), or with
// --hash the protocol hash a worker must present.
#include <cstdio>
#include <cstring>
#include <string>

#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

int main(int argc, char** argv) {
  const bool hash = argc == 2 && std::strcmp(argv[1], "--hash") == 0;
  if (argc > 2 || (argc == 2 && !hash)) {
    std::fprintf(stderr, "usage: %s [--hash]\n", argv[0]);
    return 2;
  }
  namespace op = ostrelin_shared::ostrelin_protocol;
  const std::string out = hash ? op::schema_hash() + "\n" : op::schema_hash_text();
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::perror("protocol_schema");
    return 1;
  }
  return 0;
}
