// Creating the accounting database file: the original schema, initial content (roles, the
// administrator, the five top-level accounts), on request a small demonstration company, and
// then the schema upgrade steps (SchemaUpgrade.h).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

// Creates file (which must not exist yet); throws db::TDbError or std::runtime_error.
// The administrator holds every role; the password is stored as a hash.
void CreateDatabase(const std::filesystem::path& file, const std::string& adminUser,
                    const std::string& adminPassword, bool demo);

// The original schema's statements (schema.sql), in order (comments removed).
std::vector<std::string> SchemaStatements();

}  // namespace qv
