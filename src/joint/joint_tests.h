// The joint gene tests. Placeholder.
#pragma once

class JTests {};
