// The render thread and its frame timing.
#pragma once

void StartRenderThread();
void StopRenderThread();
