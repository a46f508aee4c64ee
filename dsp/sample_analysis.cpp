// The analysis of a decoded sample (to be built): for now nothing is found.
#include "dsp/sample_analysis.h"

SampleAnalysis AnalyseSample(const int16_t*, uint32_t, uint32_t, bool) { return SampleAnalysis{0, true, 0, 0, 0}; }
