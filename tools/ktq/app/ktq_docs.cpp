// Writes ktq(1) or ktq's bash completion from ktq's command table, at build
// time: ktq_docs man VERSION OUT | ktq_docs completion OUT
#include <fstream>
#include <iostream>
#include <string>

#include "command_table.h"
#include "docs.h"

int main(int argc, char** argv) {
  std::string kind = argc >= 2 ? argv[1] : "";
  if (!((kind == "man" && argc == 4) || (kind == "completion" && argc == 3))) {
    std::cerr << "usage: ktq_docs man VERSION OUT | ktq_docs completion OUT\n";
    return 2;
  }
  ktq::CommandDefinition ktq = ktq::ktq_command();
  std::string text = kind == "man" ? ktq::man_page(ktq, argv[2]) : ktq::bash_completion(ktq);
  std::string out = argv[argc - 1];
  std::ofstream file(out + ".tmp", std::ios::binary);
  file << text;
  file.close();
  if (!file || std::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
    std::cerr << "ktq_docs: cannot write " << out << '\n';
    return 1;
  }
  return 0;
}
