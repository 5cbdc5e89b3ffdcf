// The measurements, one per part of the report.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "results.hpp"
#include "stage.hpp"
#include "subject.hpp"

namespace bench {

// `rounds` runs per subject of `mib` MiB each, the subjects taking turns within a round.
errs::Result<std::vector<ThroughputFigures>> MeasureThroughput(
    const Stage& stage, const std::vector<Subject*>& subjects, double mib, int rounds);

// The same with a paced program: `lines` lines about 5 ms apart, so that each is one chunk for
// every subject and the cost per chunk compares alike.
errs::Result<std::vector<ThroughputFigures>> MeasurePaced(const Stage& stage,
                                                          const std::vector<Subject*>& subjects,
                                                          int lines, int rounds);

// `keys` keystrokes, one at a time, each sent once the echo of the one before arrived.
errs::Result<EchoFigures> MeasureEcho(const Stage& stage, Subject& subject, int keys);

// The bridge's memory with one and with `sessions` sessions attached, then its CPU over
// `idleSeconds` with all of them attached and idle. subject must measure a process.
errs::Result<MemoryFigures> MeasureMemory(const Stage& stage, Subject& subject, int sessions,
                                          double idleSeconds);

// Runs the encode benchmark program and reads its figures for 4,096-byte chunks.
errs::Result<EncodeFigures> MeasureEncode(const std::string& program, double minTime,
                                          const std::string& dir);

}  // namespace bench
