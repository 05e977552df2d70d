#pragma once
// The JSON texts the library keeps in settings files and store columns, as
// the library reads and writes them. Reading never throws: a text of another
// shape gives the documented fallback.

#include "tolmare/commit_trailers_api.h"
#include "tolmare/result.h"
#include "tolmare/settings_service.h"
#include "tolmare/timeline_api.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qvsync::detail {

// A settings file: every member a value as encodeSettingsValue writes it. A
// missing file holds none; a file that is no such object is unavailable.
Result<std::map<std::string, SettingsValue>> readSettingsFile(const std::filesystem::path& file);
// One value: {"<kind>": value}; nothing for anything else.
std::optional<SettingsValue> decodeSettingsValue(const nlohmann::json& j);
nlohmann::json encodeSettingsValue(const SettingsValue& value);

// A timeline channel's features; members missing or of another type read as
// false and 0.
TimelineChannelFeatures timelineFeaturesOf(const std::string& text);
nlohmann::json timelineFeaturesJson(const TimelineChannelFeatures& features);

// A commit trailer's linked issue: nothing without a text or for a text that
// is no JSON object; members of another type read as empty.
std::optional<LinkedIssue> trailerIssueOf(const std::optional<std::string>& text);
std::string trailerIssueText(const LinkedIssue& issue);

}  // namespace qvsync::detail
