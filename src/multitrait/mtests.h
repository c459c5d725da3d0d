// The multi-trait test battery. Placeholder.
#pragma once

class MTests {};
