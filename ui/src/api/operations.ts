// The one table of the backend's operations: each names its IPC command with the argument names
// the shell expects, and its HTTP twin under "/api". Both transports read this table, so a route
// and its command cannot drift apart.

export type Answer = "json" | "text" | "none";
export type BodyKind = "none" | "json" | "text";

export interface Operation {
  command: string;
  args: readonly string[];
  method: "GET" | "POST" | "PUT" | "PATCH" | "DELETE";
  path: string;
  body: BodyKind;
  answer: Answer;
}

const op = (
  command: string,
  args: readonly string[],
  method: Operation["method"],
  path: string,
  body: BodyKind = "none",
  answer: Answer = "json",
): Operation => ({ command, args, method, path, body, answer });

export const operations = {
  status: op("get_status", [], "GET", "/api/status"),
  config: op("get_config", [], "GET", "/api/config"),
  patchConfig: op("patch_config", ["patch"], "PATCH", "/api/config", "json"),
  rules: op("get_rules", [], "GET", "/api/rules"),
  putRules: op("put_rules", ["rules"], "PUT", "/api/rules", "json"),
  importRules: op("import_rules", ["yaml", "replace"], "POST", "/api/rules/import", "text"),
  importDictionary: op("import_dictionary", ["req"], "POST", "/api/rules/dictionary/import", "json"),
  exportRules: op("export_rules", [], "GET", "/api/rules/export", "none", "text"),
  testRules: op("test_rules", ["req"], "POST", "/api/rules/test", "json"),
  activity: op("list_activity", ["filter"], "GET", "/api/activity"),
  activityCsv: op("export_activity_csv", ["filter"], "GET", "/api/activity.csv", "none", "text"),
  recentMatches: op("recent_matches", [], "GET", "/api/recent-matches"),
  clearVault: op("clear_vault", [], "POST", "/api/vault/clear", "none", "none"),
  setRunning: op("set_running", ["running"], "POST", "/api/running", "json"),
  verify: op("verify_provider", ["req"], "POST", "/api/verify", "json"),
  diagnostics: op("export_diagnostics", [], "GET", "/api/diagnostics"),
  ner: op("get_ner", [], "GET", "/api/ner"),
  nerDownload: op("ner_download", [], "POST", "/api/ner/download"),
  nerRemove: op("ner_remove", [], "DELETE", "/api/ner"),
  docs: op("get_docs", [], "GET", "/api/docs"),
  docsDownload: op("docs_download", [], "POST", "/api/docs/download"),
  docsRemove: op("docs_remove", [], "DELETE", "/api/docs"),
  docsRead: op("docs_read", ["req"], "POST", "/api/docs/read", "json"),
  interception: op("interception_status", [], "GET", "/api/interception"),
  interceptionSetup: op("interception_setup", [], "POST", "/api/interception/setup"),
  interceptionOpen: op("interception_open", [], "POST", "/api/interception/open"),
  interceptionNormal: op("interception_open_normal", [], "POST", "/api/interception/normal"),
  interceptionOpenChatgpt: op("interception_open_chatgpt", [], "POST", "/api/interception/chatgpt/open"),
  interceptionNormalChatgpt: op("interception_open_chatgpt_normal", [], "POST", "/api/interception/chatgpt/normal"),
  interceptionUninstall: op("interception_uninstall", [], "POST", "/api/interception/uninstall"),
} as const;

export type OperationName = keyof typeof operations;
