// Writes the framework's neutral data files into the folder given as the only argument.
#include "Pixavon/tools/NeutralData.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv)
{
    // A wrong call exits with 2, a folder or file that cannot be made with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    // A folder that already exists is no error, and the error_code form reports failure without
    // throwing.
    std::filesystem::create_directories(argv[1], ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], argv[1], ec.message().c_str());
        return 1;
    }
    std::string failed;
    // The chain stops at the first writer that fails, so the message names the file that ended the
    // run.
    if (!pixavon_data::writeNeutralCP80Files(argv[1], &failed) || !pixavon_data::writeNeutralCP70Files(argv[1], &failed) ||
        !pixavon_data::writeNeutralCP60Files(argv[1], &failed) ||
        !pixavon_data::writeNeutralCP90Files(argv[1], &failed)) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], failed.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
