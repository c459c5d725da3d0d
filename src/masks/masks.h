// The burden-mask builder. Placeholder.
#pragma once

class GenoMask {};
