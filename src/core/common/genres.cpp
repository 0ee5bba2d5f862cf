/*
 * Holds two fixed lookup tables for genre names, one keyed by text and one by number. Both are
 * filled during static initialization, so a static initializer in another file must not count on
 * them.
 */
#include "core/common/genres.h"

namespace ov {

// Map lookups are exact, so a key added with a capital would not be found from lower-cased text.
// The two tables differ on purpose-made names: the text "rap" gives "Hip Hop" here, while number
// 15 gives "Rap" below.
const std::map<std::string, std::string> GENRE_ALIASES = {
    {"hiphop", "Hip Hop"},       {"hip hop", "Hip Hop"},
    {"hip-hop", "Hip Hop"},      {"rap", "Hip Hop"},
    {"hip hop rap", "Hip Hop"},  {"trap", "Trap"},
    {"house", "House"},          {"deep house", "House"},
    {"tech house", "House"},     {"latin", "Latin"},
    {"reggaeton", "Reggaeton"},  {"r&b", "R&B"},
    {"rnb", "R&B"},              {"r and b", "R&B"},
    {"rhythm and blues", "R&B"}, {"edm", "EDM"},
    {"dance", "Dance"},          {"pop", "Pop"},
    {"top 40", "Top 40"},        {"dancehall", "Dancehall"},
    {"afrobeats", "Afrobeats"},  {"afro house", "Afro House"},
    {"techno", "Techno"},        {"country", "Country"},
    {"rock", "Rock"},            {"electronic", "Electronic"},
    {"disco", "Disco"},          {"funk", "Funk"},
    {"soul", "Soul"},
};

// Only the numbers DJ libraries meet in practice; the rest of the old table stays unnamed.
const std::map<int, std::string> ID3V1_GENRES = {
    {0, "Blues"},   {2, "Country"}, {3, "Dance"},    {4, "Disco"},     {5, "Funk"},
    {7, "Hip Hop"}, {9, "Metal"},   {12, "Other"},   {13, "Pop"},      {14, "R&B"},
    {15, "Rap"},    {16, "Reggae"}, {17, "Rock"},    {18, "Techno"},   {26, "Ambient"},
    {35, "House"},  {52, "Electronic"}, {86, "Latin"},
};

}  // namespace ov
