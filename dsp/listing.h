// The info listing of the samples and the BRROUT.WAV dump.
#pragma once

void ListSamples();
void DumpSamples();
