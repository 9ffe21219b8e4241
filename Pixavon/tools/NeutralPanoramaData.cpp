// Neutral data of the CP-D90 panorama road.
#include "Pixavon/tools/NeutralData.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace pixavon_data {

// Builds two header lines and 2,730 rows. The curve fills only the first 256 rows, with equal
// values in its three columns: row 1 is "1,65278,65278,65278". Later rows carry just their number.
std::vector<std::string> neutralSliceGammaLines()
{
    std::vector<std::string> lines{"CP90 slice gamma (neutral)", "row,yellow,magenta,cyan"};
    for (int row = 0; row < 2730; ++row) {
        std::string line = std::to_string(row);
        if (row < 256)
            for (int k = 0; k < 3; ++k)
                line += "," + std::to_string((255 - row) * 257);
        lines.push_back(line);
    }
    return lines;
}

bool writeZeroFile(const std::string& path, uint64_t size)
{
    // O_TRUNC matters here: without it, an existing file would keep its old bytes below the new
    // size.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Growing the empty file makes its whole content read as zeros without writing any.
    const bool ok = ::ftruncate(fd, off_t(size)) == 0;
    return ::close(fd) == 0 && ok;
}

bool writeNeutralCP90Files(const std::string& folder, std::string* failed)
{
    // Records the path when the caller wants it and returns false, so each failing step can end
    // the function in one statement.
    auto fail = [&](const std::string& name) {
        if (failed != nullptr)
            *failed = folder + "/" + name;
        return false;
    };
    const std::vector<uint8_t> table = identityColorTable();
    if (!writeFile(folder + "/CP90D_COL.lut", std::string(table.begin(), table.end())))
        return fail("CP90D_COL.lut");
    const std::string gamma = joinLines(neutralSliceGammaLines());
    for (const char* name : {"CP90_3_1.csv", "CP90_3_2.csv"})
        if (!writeFile(folder + "/" + name, gamma))
            return fail(name);
    for (const char* name : {"CP90PAN01.dat", "CP90PAN02.dat"})
        if (!writeZeroFile(folder + "/" + name, kNeutralSeamTableBytes))
            return fail(name);
    return true;
}

} // namespace pixavon_data
