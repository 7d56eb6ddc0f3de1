// The example maps' outputs, pinned as literal text in examples/expected:
// each edition prints exactly those bytes and exits with that status, and
// the outputs the README shows are exactly those. Nothing here is built from
// the module's tables, so a wrong name, record size or format there fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/editions.h"
#include "support/process.h"

namespace {

const std::string kSource = LUMPSTAT_SOURCE_DIR;
const std::string kExpected = kSource + "/examples/expected";

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ExampleRun {
    std::string edition;  // the executable's name
    std::string map;      // as named from the top of the source tree
    int status;
    std::string out;
};

// The name of an edition's executable.
Edition EditionNamed(const std::string &name)
{
    if (name == "lumpstat")
        return REF;
    if (name == "lumpstat-1.0")
        return E10;
    if (name == "lumpstat-1.1")
        return E11;
    throw std::runtime_error("no edition " + name);
}

// examples/expected/runs, each line with its output file.
std::vector<ExampleRun> ExampleRuns()
{
    std::vector<ExampleRun> runs;
    std::istringstream lines(ReadText(kExpected + "/runs"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        ExampleRun r;
        if (!(words >> r.edition >> r.map >> r.status))
            throw std::runtime_error("examples/expected/runs: bad line '" + line + "'");
        std::string base = std::filesystem::path(r.map).stem().string();
        r.out = ReadText(kExpected + "/" + base + "." + r.edition + ".out");
        runs.push_back(r);
    }
    return runs;
}

TEST(Examples, EachEditionPrintsItsLiteralOutput)
{
    std::vector<ExampleRun> runs = ExampleRuns();
    ASSERT_FALSE(runs.empty());
    std::set<std::string> named;
    for (const ExampleRun &r : runs) {
        Outcome o = RunProgram(ProgramOf(EditionNamed(r.edition)), {r.map}, kSource, Wrapper());
        ExpectRun(o, r.out, r.status, r.edition + " " + r.map);
        named.insert(std::filesystem::path(r.map).stem().string() + "." + r.edition + ".out");
    }
    // Every output file is one that a run is compared with.
    for (auto &entry : std::filesystem::directory_iterator(kExpected)) {
        std::string file = entry.path().filename().string();
        if (file != "runs") {
            EXPECT_EQ(named.count(file), 1u) << "examples/expected/" << file << " is no run's output";
        }
    }
}

// The README's fenced blocks, each as its lines.
std::vector<std::vector<std::string>> FencedBlocks(const std::string &text)
{
    std::vector<std::vector<std::string>> blocks;
    std::istringstream lines(text);
    bool open = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) {
            if (!open)
                blocks.emplace_back();
            open = !open;
        } else if (open) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// The name of an example map, "examples/NAME.bsp", alone on its line.
bool IsExampleMap(const std::string &line)
{
    const std::string dir = "examples/", ext = ".bsp";
    return line.size() > dir.size() + ext.size() && line.starts_with(dir) && line.ends_with(ext) &&
           line.find_first_of(" /", dir.size()) == std::string::npos;
}

// A command line that runs an edition on an example map and echoes the
// status: "$ build/lumpstat/EDITION examples/MAP.bsp; echo "status $?"".
// Gives the edition and the map.
bool IsExampleCommand(const std::string &line, std::string &edition, std::string &map)
{
    const std::string start = "$ build/lumpstat/", end = "; echo \"status $?\"";
    if (!line.starts_with(start) || !line.ends_with(end) || line.size() < start.size() + end.size())
        return false;
    std::istringstream words(line.substr(start.size(), line.size() - start.size() - end.size()));
    std::string rest;
    return words >> edition >> map && !(words >> rest) && IsExampleMap(map);
}

std::string Joined(const std::vector<std::string> &lines, size_t from)
{
    std::string text;
    for (size_t i = from; i < lines.size(); i++)
        text += lines[i] + "\n";
    return text;
}

// Every output of an example map that the README shows is a literal output:
// a block that starts with a command line and its status echo
//   $ build/lumpstat/EDITION examples/MAP.bsp; echo "status $?"
// shows that run's output and status; a block that starts with a framed
// name of an example map, or with a banner before one, shows the output of
// an edition given that map. The README must show the report of
// examples/example.bsp and the error of examples/damaged.bsp.
TEST(Examples, ReadmeShowsTheLiteralOutputs)
{
    std::vector<ExampleRun> runs = ExampleRuns();
    std::map<std::string, std::vector<const ExampleRun *>> byMap;
    for (const ExampleRun &r : runs)
        byMap[r.map].push_back(&r);

    std::set<std::string> shown;
    for (const std::vector<std::string> &block : FencedBlocks(ReadText(kSource + "/README.md"))) {
        if (block.empty())
            continue;
        std::string edition, map;
        if (IsExampleCommand(block[0], edition, map)) {
            const ExampleRun *run = nullptr;
            for (const ExampleRun *r : byMap[map])
                if (r->edition == edition)
                    run = r;
            ASSERT_NE(run, nullptr) << "the README runs " << edition << " on " << map << ", which no literal output pins";
            EXPECT_EQ(Joined(block, 1), run->out + "status " + std::to_string(run->status) + "\n")
                << "the README's run of " << edition << " " << map;
            shown.insert(map);
            continue;
        }
        // A framed output: the separator, after the banner of editions 1.0
        // and 1.1 if there is one, then the name of an example map.
        size_t at = block[0] == "---Lumpstat--" ? 2 : 0;
        if (block.size() < at + 2 || block[at] != "---------------------" || !IsExampleMap(block[at + 1]))
            continue;
        map = block[at + 1];
        const std::string text = Joined(block, 0);
        bool literal = false;
        for (const ExampleRun *r : byMap[map])
            literal = literal || r->out == text;
        EXPECT_TRUE(literal) << "the README shows an output of " << map << " that no edition prints:\n" << text;
        shown.insert(map);
    }
    EXPECT_EQ(shown.count("examples/example.bsp"), 1u) << "the README no longer shows the example map's report";
    EXPECT_EQ(shown.count("examples/damaged.bsp"), 1u) << "the README no longer shows the damaged map's error";
}

}  // namespace
