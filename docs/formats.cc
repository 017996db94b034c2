#include "docs/formats.h"

#include <array>
#include <string_view>

namespace kelp_docs::types {
namespace {

using namespace std::string_view_literals;

constexpr std::array kPdfExt{"pdf"sv};
constexpr std::array kPdfMime{"application/pdf"sv};

constexpr std::array kDocxExt{"docx"sv};
constexpr std::array kDocxMime{"application/vnd.openxmlformats-officedocument.wordprocessingml.document"sv};

constexpr std::array kXlsxExt{"xlsx"sv, "xlsm"sv};
constexpr std::array kXlsxMime{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"sv,
                               "application/vnd.ms-excel.sheet.macroEnabled.12"sv};

constexpr std::array kPptxExt{"pptx"sv, "pptm"sv, "ppsx"sv, "ppsm"sv};
constexpr std::array kPptxMime{"application/vnd.openxmlformats-officedocument.presentationml.presentation"sv,
                               "application/vnd.openxmlformats-officedocument.presentationml.slideshow"sv,
                               "application/vnd.ms-powerpoint.presentation.macroEnabled.12"sv,
                               "application/vnd.ms-powerpoint.slideshow.macroEnabled.12"sv};

constexpr std::array kTextExt{"txt"sv, "text"sv, "md"sv,  "markdown"sv, "mdx"sv, "rst"sv,  "adoc"sv,
                              "org"sv, "tex"sv,  "log"sv, "vtt"sv,      "srt"sv, "diff"sv, "patch"sv};
constexpr std::array kTextMime{"text/plain"sv,        "text/markdown"sv, "text/x-markdown"sv, "application/x-tex"sv,
                               "text/x-log"sv,        "text/vtt"sv,      "application/x-subrip"sv,
                               "text/x-diff"sv};

constexpr std::array kDataExt{"csv"sv,  "tsv"sv, "json"sv, "jsonl"sv, "ndjson"sv, "geojson"sv,
                              "ipynb"sv, "yaml"sv, "yml"sv,  "toml"sv,  "xml"sv,    "env"sv,
                              "ini"sv,  "cfg"sv, "conf"sv, "config"sv, "properties"sv};
constexpr std::array kDataMime{"text/csv"sv,         "text/tab-separated-values"sv, "application/json"sv,
                               "application/x-ndjson"sv, "application/yaml"sv,      "application/x-yaml"sv,
                               "text/yaml"sv,        "text/x-yaml"sv,               "application/toml"sv,
                               "application/xml"sv,  "text/xml"sv};

constexpr std::array kCodeExt{
    "html"sv, "htm"sv,   "tf"sv,    "hcl"sv,    "proto"sv,  "graphql"sv, "gql"sv,  "sql"sv,  "css"sv,  "scss"sv,
    "less"sv, "js"sv,    "mjs"sv,   "cjs"sv,    "jsx"sv,    "ts"sv,      "mts"sv,  "cts"sv,  "tsx"sv,  "vue"sv,
    "svelte"sv, "py"sv,  "pyi"sv,   "rb"sv,     "php"sv,    "pl"sv,      "pm"sv,   "java"sv, "kt"sv,   "kts"sv,
    "scala"sv, "groovy"sv, "gradle"sv, "c"sv,   "h"sv,      "cc"sv,      "cpp"sv,  "cxx"sv,  "hpp"sv,  "hh"sv,
    "cs"sv,   "fs"sv,    "go"sv,    "rs"sv,     "swift"sv,  "m"sv,       "mm"sv,   "r"sv,    "lua"sv,  "dart"sv,
    "ex"sv,   "exs"sv,   "erl"sv,   "hs"sv,     "clj"sv,    "jl"sv,      "zig"sv,  "sh"sv,   "bash"sv, "zsh"sv,
    "fish"sv, "ps1"sv,   "bat"sv,   "cmd"sv};
constexpr std::array kCodeMime{"text/html"sv,       "text/css"sv,           "text/javascript"sv,
                               "application/javascript"sv, "application/x-javascript"sv, "application/typescript"sv,
                               "text/x-python"sv,   "text/x-script.python"sv, "application/x-sh"sv,
                               "text/x-shellscript"sv, "application/sql"sv, "text/x-sql"sv,
                               "text/x-c"sv,        "text/x-c++"sv,         "text/x-java"sv,
                               "text/x-go"sv,       "text/x-rust"sv,        "text/x-ruby"sv,
                               "text/x-php"sv};

static_assert(kTextExt.size() == 14 && kDataExt.size() == 17 && kCodeExt.size() == 64);

}  // namespace

const Format pdf::PDF{"pdf", "PDF", kPdfExt, kPdfMime, true};
const Format docx::DOCX{"docx", "Word", kDocxExt, kDocxMime, true};
const Format xlsx::XLSX{"xlsx", "Excel", kXlsxExt, kXlsxMime, true};
const Format pptx::PPTX{"pptx", "PowerPoint", kPptxExt, kPptxMime, true};
const Format text::PLAIN{"text", "Plain text and Markdown", kTextExt, kTextMime, false};
const Format text::DATA{"data", "Data and configuration files", kDataExt, kDataMime, false};
const Format text::CODE{"code", "Source code", kCodeExt, kCodeMime, false};

}  // namespace kelp_docs::types
