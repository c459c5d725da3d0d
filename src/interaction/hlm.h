// Heteroskedastic linear model of the interaction tests. Placeholder.
#pragma once

class HLM {};
