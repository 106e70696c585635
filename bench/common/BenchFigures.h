#pragma once
// Keeps every run's figures while the console shows the table, so that a
// benchmark program can print its ratios against its baselines at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct RunFigures {
    double real = 0; // time per iteration, in the run's time unit
    double cpu = 0;
    std::map<std::string, double> counters; // rates already per second
};

class FigureReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            RunFigures f{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), {}};
            for (const auto& [name, counter] : r.counters)
                f.counters[name] = counter.value;
            runs_[r.benchmark_name()] = f;
            runs_[r.run_name.function_name] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // By the run's full name ("BM_X/8/real_time") or its function's ("BM_X");
    // nullptr when it did not run or failed.
    const RunFigures* find(const std::string& name) const {
        auto it = runs_.find(name);
        return it == runs_.end() ? nullptr : &it->second;
    }
    double real(const std::string& name) const {
        const RunFigures* f = find(name);
        return f ? f->real : 0;
    }
    double cpu(const std::string& name) const {
        const RunFigures* f = find(name);
        return f ? f->cpu : 0;
    }
    double counter(const std::string& name, const std::string& key) const {
        const RunFigures* f = find(name);
        if (!f)
            return 0;
        auto it = f->counters.find(key);
        return it == f->counters.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, RunFigures> runs_;
};

// One row of the table that the bench command prints at the end: our figure beside its baseline
// (in the same unit), the ratio ours / baseline, and the target that the ratio is held to. A figure
// without a baseline holds its own value to the target. The row travels as one tab-separated line
// starting with "figure", which scripts/bench.sh collects from every run.
struct Target {
    const char* op = ""; // "<=", ">=", or "" for a figure without a target
    double value = 0;
};
inline Target atMost(double v) { return {"<=", v}; }
inline Target atLeast(double v) { return {">=", v}; }

inline void reportFigure(const std::string& name, double ours, double baseline, const std::string& unit,
                         Target target = {}) {
    if (ours <= 0 || baseline < 0)
        return;
    const double ratio = baseline > 0 ? ours / baseline : 0;
    std::printf("figure\t%s\t%.6g\t%.6g\t%s\t%.6g\t%s\t%.6g\n", name.c_str(), ours, baseline, unit.c_str(), ratio,
                *target.op ? target.op : "-", target.value);
    std::fflush(stdout);
}

// A figure without a baseline.
inline void reportValue(const std::string& name, double value, const std::string& unit, Target target = {}) {
    reportFigure(name, value, 0, unit, target);
}

// A count without a baseline, printed also when it is 0 (records lost, say).
inline void reportCount(const std::string& name, double count, const std::string& unit, Target target = {}) {
    std::printf("figure\t%s\t%.6g\t0\t%s\t0\t%s\t%.6g\n", name.c_str(), count, unit.c_str(),
                *target.op ? target.op : "-", target.value);
    std::fflush(stdout);
}

// A figure that could not be measured here, and why (no root, no namespaces, ...).
inline void reportSkipped(const std::string& name, const std::string& why, Target target = {}) {
    std::printf("figure-skipped\t%s\t%s\t%s\t%.6g\n", name.c_str(), why.c_str(), *target.op ? target.op : "-",
                target.value);
    std::fflush(stdout);
}
