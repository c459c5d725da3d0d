// The MultiPhen test object. Placeholder.
#pragma once

class MultiPhen {};
