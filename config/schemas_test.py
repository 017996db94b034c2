"""Validates the configuration files' JSON Schemas with a real validator.

Run by schemas_test.cc: python3 schemas_test.py DIR, where DIR holds the documents
(config.json, policy.json, rules.json) and the default files in their JSON form
(default_config.json, default_rules.json). Prints every failed case and exits 1 when there is one.
"""
import copy
import json
import os
import sys

from jsonschema import Draft202012Validator

DIR = sys.argv[1]
DELETE = object()


def load(name):
    with open(os.path.join(DIR, name), encoding="utf-8") as f:
        return json.load(f)


schemas = {name: load(name + ".json") for name in ("config", "policy", "rules")}
defaults = {"config": load("default_config.json"), "rules": load("default_rules.json"),
            "policy": {"version": 0, "lock": {}, "extra_rules": None}}


def with_(base, path, value):
    """`base` (a document, or a name of `defaults`) with the dotted `path` set to `value`."""
    doc = copy.deepcopy(defaults[base] if isinstance(base, str) else base)
    keys = path.split(".")
    node = doc
    for k in keys[:-1]:
        node = node.setdefault(k, {})
    if value is DELETE:
        node.pop(keys[-1], None)
    else:
        node[keys[-1]] = value
    return doc


class Cases(list):
    """(what, document, whether it is valid) in order."""

    def ok(self, what, doc):
        self.append((what, doc, True))

    def bad(self, what, doc):
        self.append((what, doc, False))


def config_cases():
    c = Cases()
    ok, bad = c.ok, c.bad
    ok("the default settings", defaults["config"])
    ok("an empty file", {})
    ok("one section with one key", {"behavior": {"mode": "audit"}})
    # limits that only building the configuration enforces
    ok("documents.max_mb 0", with_("config", "documents.max_mb", 0))
    ok("a 4001-character explanation", with_("config", "behavior.placeholder_explanation", "x" * 4001))
    ok("version 2", with_("config", "version", 2))
    ok("recent_values_count 51", with_("config", "app.recent_values_count", 51))
    bad("proxy.port 70000", with_("config", "proxy.port", 70000))
    bad("admin.port -1", with_("config", "admin.port", -1))
    bad("a negative ttl", with_("config", "vault.ttl_days", -1))
    bad("a fractional ttl", with_("config", "vault.ttl_days", 1.5))
    bad("a port as text", with_("config", "proxy.port", "8787"))
    # providers
    bad("openai without upstream", with_("config", "providers.openai", {"enabled": False}))
    ok("no providers", with_("config", "providers", DELETE))
    ok("providers without openai", {"providers": {"anthropic": {"upstream": "https://gw.example"}}})
    bad("an unknown provider", {"providers": {"mistral": {"upstream": "https://x.example"}}})
    # nulls
    for path in ("behavior.placeholder_explanation", "network.proxy_url", "network.extra_ca_file",
                 "vault.key_file"):
        ok("null " + path, with_("config", path, None))
    for path in ("version", "proxy", "proxy.listen", "proxy.port", "behavior.mode",
                 "behavior.placeholder_format", "documents.types", "providers.openai",
                 "providers.openai.upstream", "network.outbound_proxy", "vault.key_storage",
                 "app.theme", "interception.hosts", "web.claude_ai"):
        bad("null " + path, with_("config", path, None))
    # enumerations match exactly
    bad("mode Redact", with_("config", "behavior.mode", "Redact"))
    for mode in ("redact", "audit", "off"):
        ok("mode " + mode, with_("config", "behavior.mode", mode))
    for value in ("system", "none", "custom"):
        ok("outbound_proxy " + value, with_("config", "network.outbound_proxy", value))
    bad("outbound_proxy System", with_("config", "network.outbound_proxy", "System"))
    ok("key_storage file", with_("config", "vault.key_storage", "file"))
    bad("key_storage disk", with_("config", "vault.key_storage", "disk"))
    ok("theme dark", with_("config", "app.theme", "dark"))
    bad("theme blue", with_("config", "app.theme", "blue"))
    ok("level debug", with_("config", "logging.level", "debug"))
    ok("scope conversation", with_("config", "vault.scope", "conversation"))
    bad("unsupported_content drop", with_("config", "behavior.unsupported_content", "drop"))
    # maps and lists
    ok("document types", with_("config", "documents.types", {"pdf": False, "code": True}))
    bad("a document type as text", with_("config", "documents.types", {"pdf": "no"}))
    ok("hosts", with_("config", "interception.hosts", ["claude.ai"]))
    bad("a host that is a number", with_("config", "interception.hosts", [1]))
    # legacy keys that loading still accepts
    bad("app.check_for_updates", with_("config", "app.check_for_updates", True))
    bad("app.update_channel", with_("config", "app.update_channel", "stable"))
    bad("behavior.placeholder_hint", with_("config", "behavior.placeholder_hint", True))
    # unknown keys at every level
    bad("an unknown top-level key", with_("config", "extra", 1))
    for sec in ("proxy", "admin", "behavior", "documents", "providers", "network", "vault", "logging",
                "app", "interception", "web", "providers.anthropic"):
        bad("an unknown key in " + sec, with_("config", sec + ".unknown", 1))
    return c


def policy_cases():
    c = Cases()
    ok, bad = c.ok, c.bad
    ok("the default policy", defaults["policy"])
    ok("an empty policy", {})
    ok("locks of every kind", {"version": 1, "lock": {
        "behavior.mode": "redact", "rules.detectors.email": "on", "proxy.port": 8787,
        "documents.types": {"pdf": False}, "network.proxy_url": None}, "extra_rules": "/etc/kelp/extra.yaml"})
    ok("extra_rules null", {"extra_rules": None})
    bad("version null", {"version": None})
    bad("lock null", {"lock": None})
    bad("lock as a list", {"lock": ["behavior.mode"]})
    bad("a negative version", {"version": -1})
    bad("an unknown key", {"locks": {}})
    return c


def rules_cases():
    c = Cases()
    ok, bad = c.ok, c.bad
    ok("the default rules", defaults["rules"])
    ok("an empty file", {})
    ok("a dictionary, a regex rule and an allowlist", {
        "dictionary": [{"term": "Acme", "type": "CLIENT"}, {"term": "X", "type": "ORG", "match_case": True}],
        "regex": [{"name": "ticket", "type": "TICKET", "pattern": "T-\\d+"}],
        "allowlist": ["@example.com"]})
    ok("detectors with options", {"detectors": {"phone": {"enabled": True, "regions": ["GB"]},
                                                "ner": {"enabled": True, "threshold": 0.5}}})
    bad("an unknown key", {"extra": 1})
    bad("an unknown detector", {"detectors": {"ssn": {"enabled": True}}})
    bad("an entry without its type", {"dictionary": [{"term": "Acme"}]})
    bad("an entry with an unknown key", {"dictionary": [{"term": "Acme", "type": "X", "note": 1}]})
    bad("a bare term", {"dictionary": ["Acme"]})
    bad("a detector's short form", {"detectors": {"email": True}})
    bad("a detector map without enabled", {"detectors": {"email": {}}})
    bad("a null allowlist", {"allowlist": None})
    return c


failures = []
for name, schema in schemas.items():
    try:
        Draft202012Validator.check_schema(schema)
    except Exception as e:  # the schema itself is not valid 2020-12
        failures.append("%s: not a valid 2020-12 schema: %s" % (name, e))
        continue
    if schema.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
        failures.append("%s: $schema is %r" % (name, schema.get("$schema")))
    validator = Draft202012Validator(schema)
    cases = {"config": config_cases, "policy": policy_cases, "rules": rules_cases}[name]()
    for what, doc, valid in cases:
        errors = list(validator.iter_errors(doc))
        if valid and errors:
            failures.append("%s: %s should be valid: %s" % (name, what, errors[0].message))
        elif not valid and not errors:
            failures.append("%s: %s should be invalid" % (name, what))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
