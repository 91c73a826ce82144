#pragma once
// Smoothed z-score signals: which samples of a series stand out from the
// window of values before them. The peer-group training drops signalled
// samples before it looks for the values close to the centre.
#include <span>
#include <vector>

namespace zolt::anomaly::zscore {

// Population standard deviation (square root of the mean squared deviation from
// the arithmetic mean); 0 for an empty list.
double Std(std::span<const double> values);

// One signal per sample: +1 above, -1 below the running window, 0 otherwise.
//
// The filtered series starts as the samples; mean(lag) and deviation(lag) are
// taken over samples 0 .. lag-1. For i from lag+1 on, sample i is signalled when
// |sample(i) - mean(i-1)| > threshold * deviation(i-1); a signalled sample enters
// the filtered series damped (influence * sample + (1 - influence) * previous),
// any other sample enters unchanged; mean(i) and deviation(i) are the arithmetic
// mean and population deviation of filtered(i-lag) .. filtered(i-1).
// Samples 0 .. lag are never signalled.
//
// Needs 1 <= lag <= samples.size(); any other lag gives no signals at all (the
// caller decides what an unusable lag means). Cost: about samples x lag steps.
// Prints "ZScore Using LAG=.., Threshold=.., Influence=.." as an INFO line.
std::vector<int> ZScore(std::span<const double> samples, long long lag, double threshold, double influence);

}  // namespace zolt::anomaly::zscore
