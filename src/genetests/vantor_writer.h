// Writers of the saved gene-based LD matrices. Placeholder.
#pragma once

struct vantor_sumstat_writer {};
