#pragma once

#include "RelayBench.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Prints the results of a bench run as Markdown: per direction, the median of every figure over
// the rounds for each relay and the ratios of the first relay (the one under test) to each of the
// others; then the idle cost, the goals, and each round's key figures so the spread shows.
class ResultTable {
public:
    ResultTable(const RelayBench::Options& options, const std::vector<RelayBench::Relay>& relays,
                const std::vector<std::vector<RelayBench::Round>>& results);

    void print(std::FILE* out) const;

private:
    using Figure = double (*)(const RelayBench::Round&, int direction);

    void printDirection(std::FILE* out, int direction) const;
    void printFlood(std::FILE* out) const;
    void printIdle(std::FILE* out) const;
    void printGoals(std::FILE* out) const;
    void printRounds(std::FILE* out) const;

    // The median over the measured rounds, or a negative value when none was measured.
    double median(std::size_t relay, int direction, Figure figure) const;
    // The median with the lowest and highest round, "median (lowest-highest)".
    std::string spread(std::size_t relay, Figure figure, const char* format) const;
    // The position of the relay of that name, if it was measured in this run.
    std::optional<std::size_t> relayNamed(const std::string& name) const;
    void row(std::FILE* out, const std::string& label, int direction, Figure figure,
             const char* format) const;
    // A goal on the ratio of the relay under test to another relay.
    void ratioGoal(std::FILE* out, const std::string& text, int direction, Figure figure,
                   std::size_t other, double limit, bool atLeast) const;
    // A goal on the relay under test's own figure.
    void limitGoal(std::FILE* out, const std::string& text, int direction, Figure figure,
                   double limit, const char* format) const;

    const RelayBench::Options& options_;
    const std::vector<RelayBench::Relay>& relays_;
    const std::vector<std::vector<RelayBench::Round>>& results_;
};
