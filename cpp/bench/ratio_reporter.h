/*
 * ratio_reporter.h - the console reporter of the benchmarks that print a
 * ratio table: it keeps one time per benchmark (without the "/real_time"
 * suffix) for the table after the runs.
 *
 * With --benchmark_repetitions the fastest repetition stands: the machine
 * may be shared, and noise only ever adds time. With
 * --benchmark_report_aggregates_only the single repetitions never reach a
 * reporter, so the median stands in for them.
 */
#ifndef ORVIK_RATIO_REPORTER_H
#define ORVIK_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bench_report {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            const std::string name = strip_suffix(r.run_name.str());
            if (r.run_type == Run::RT_Iteration)
                keep_fastest(fastest_, name, r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median")
                keep_fastest(median_, name, r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // NaN when the benchmark did not run.
    double time(const std::string &name) const {
        auto it = fastest_.find(name);
        if (it != fastest_.end()) return it->second;
        it = median_.find(name);
        return it == median_.end() ? std::nan("") : it->second;
    }

private:
    using Times = std::map<std::string, double>;
    static void keep_fastest(Times &times, const std::string &name, double t) {
        auto it = times.find(name);
        if (it == times.end() || t < it->second) times[name] = t;
    }
    static std::string strip_suffix(std::string name) {
        const std::string suffix = "/real_time";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name.resize(name.size() - suffix.size());
        return name;
    }
    Times fastest_, median_;
};

}  // namespace bench_report

#endif  // ORVIK_RATIO_REPORTER_H
