// Run settings (param), file names (in_files) and selections (filter).
// Placeholder: the full records with every default come with the option table.
#pragma once
struct param {};
struct in_files {};
struct filter {};
