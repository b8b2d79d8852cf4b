// Runs of the command-line tool pfrun as a user makes them, and small shell helpers for tests that
// check what it writes with other programs.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

struct pf_run_result {
    int status;           // exit status; 124 when the run hung and was stopped after two minutes
    std::string out, err;
};

// Runs pfrun with the arguments in cwd; standard output and error go through files in logs.
pf_run_result pf_run(const std::string &args, const std::filesystem::path &cwd, const std::filesystem::path &logs);

// What a shell command writes on standard output; *status gets its exit status.
std::string pf_command(const std::string &cmd, int *status = nullptr);

// Names of the regular files directly in a folder, sorted (none when it does not exist).
std::vector<std::string> pf_files_in(const std::filesystem::path &dir);

// A new user's setting: the machine made by scripts/make-machine.sh (its printer, fonts and
// board) named by PLENFOLD_MACHINE, and a working folder of its own for the scripts.
class pf_user_run_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path work() const { return scratch / "work"; }
    std::filesystem::path machine() const { return scratch / "machine"; }
    // Runs pfrun in the working folder as a user types it (no -q unless the arguments hold it).
    pf_run_result run(const std::string &args) { return pf_run(args, work(), scratch); }
    void write(const char *name, const std::string &text);
    std::filesystem::path scratch;
};
