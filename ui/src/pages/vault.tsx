import { formatAge } from "../format";
import { countOf, dayLabel, ttlChoices } from "../page_logic";
import { api, config, isLocked, patchSettings, status, toast } from "../store";
import { LockIcon, Segmented, SettingRow, Switch, errorMessage } from "../widgets/controls";

type Section = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const scopes = [
  { value: "profile", label: "Per profile" },
  { value: "conversation", label: "Per conversation" },
] as const;

const scopeHint: Record<string, string> = {
  profile: "The same value gets the same placeholder everywhere. Best for prompt caching.",
  conversation: "Each conversation gets its own placeholders. Safer if conversations are shared.",
};

const retention = [7, 30, 90, 365];

// Where the key really is, as the vault's settings say.
export function keyPlace(keyStorage: unknown): string {
  return keyStorage === "file" ? "in a key file on this computer" : "in your system keychain";
}

function DayList(props: { id: string; values: number[]; value: unknown; locked: boolean; path: string; label: (n: number) => string }) {
  return (
    <select
      id={props.id}
      class="input select"
      value={typeof props.value === "number" ? String(props.value) : ""}
      disabled={props.locked}
      onChange={(e) => {
        const [section, field] = props.path.split(".");
        void patchSettings({ [section]: { [field]: Number(e.currentTarget.value) } });
      }}
    >
      {props.values.map((n) => (
        <option key={n} value={String(n)}>
          {props.label(n)}
        </option>
      ))}
    </select>
  );
}

// A setting chosen from a list, in its row.
function ListRow(props: {
  label: string;
  id: string;
  path: string;
  description: string;
  value: unknown;
  options: [string, string][];
}) {
  const [section, field] = props.path.split(".");
  const locked = isLocked(props.path);
  return (
    <SettingRow label={props.label} controlId={props.id} description={props.description} locked={locked}>
      <select
        id={props.id}
        class="input select"
        value={typeof props.value === "string" ? props.value : ""}
        disabled={locked}
        onChange={(e) => void patchSettings({ [section]: { [field]: e.currentTarget.value } })}
      >
        {props.options.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </SettingRow>
  );
}

export default function VaultPage() {
  const settings = config.value?.settings ?? {};
  const vault = (settings.vault ?? {}) as Section;
  const logging = (settings.logging ?? {}) as Section;
  const storage = api().capabilities.vaultStorage;
  const entries = status.value?.vault?.entries ?? 0;
  const oldest = status.value?.vault?.oldest_created_at;
  const scopeLocked = isLocked("vault.scope");

  const clear = async () => {
    if (!confirm("Clear the vault?\n\nPlaceholders in earlier conversations can no longer be restored. This cannot be undone."))
      return;
    try {
      await api().clearVault();
    } catch (e) {
      toast.error(errorMessage(e));
      return;
    }
    toast.ok("Vault cleared");
    // The count shown follows; when this read fails, the next status brings it.
    api().status().then(
      (s) => (status.value = s),
      (e) => console.error("kelp-ui: reading the status after clearing the vault", e),
    );
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>Vault and privacy</h1>
      </header>
      <p class="subtitle">
        {storage
          ? `The vault maps each placeholder back to its real value. Values are encrypted, and the key lives ${keyPlace(vault.key_storage)}.`
          : "The vault maps each placeholder back to its real value. Values are encrypted in this browser."}
      </p>

      {storage && (
        <div class="card">
          <div class="card-title">
            <h2>Placeholder scope</h2>
            {scopeLocked && <LockIcon />}
          </div>
          <Segmented
            label="Placeholder scope"
            options={scopes}
            value={vault.scope}
            disabled={scopeLocked}
            onChange={(v) => void patchSettings({ vault: { scope: v } })}
          />
          <p class="hint">{scopeHint[vault.scope] ?? ""}</p>
        </div>
      )}

      <div class="card">
        <SettingRow
          label="Keep entries for"
          controlId="vault-ttl"
          description="Entries not used for this long are deleted automatically."
          locked={isLocked("vault.ttl_days")}
        >
          <DayList
            id="vault-ttl"
            path="vault.ttl_days"
            values={ttlChoices(typeof vault.ttl_days === "number" ? vault.ttl_days : undefined)}
            value={vault.ttl_days}
            locked={isLocked("vault.ttl_days")}
            label={dayLabel}
          />
        </SettingRow>
        {storage && (
          <>
            <SettingRow
              label="Memory only"
              controlId="vault-ram"
              description="Keep nothing on disk. Placeholders can't be restored after a restart. Takes effect after a restart."
              locked={isLocked("vault.ram_only")}
            >
              <Switch
                id="vault-ram"
                label="Memory only"
                checked={vault.ram_only === true}
                disabled={isLocked("vault.ram_only")}
                onChange={(v) => void patchSettings({ vault: { ram_only: v } })}
              />
            </SettingRow>
            <ListRow
              label="Key storage"
              id="vault-key"
              path="vault.key_storage"
              description="Where the vault's encryption key is kept. Takes effect after a restart."
              value={vault.key_storage}
              options={[
                ["keychain", "System keychain"],
                ["file", "Key file"],
              ]}
            />
            <ListRow
              label="Log level"
              id="log-level"
              path="logging.level"
              description="Original values are never logged at any level. Debug adds redacted request bodies."
              value={logging.level}
              options={[
                ["counts", "Counts only"],
                ["debug", "Debug (redacted bodies)"],
              ]}
            />
            <SettingRow label="Keep activity for" controlId="activity-days" locked={isLocked("logging.activity_retention_days")}>
              <DayList
                id="activity-days"
                path="logging.activity_retention_days"
                values={retention}
                value={logging.activity_retention_days}
                locked={isLocked("logging.activity_retention_days")}
                label={(n) => `${n} days`}
              />
            </SettingRow>
          </>
        )}
        <SettingRow
          label="Clear vault now"
          description={`${countOf(entries, "entry", "entries")}${oldest != null ? `, oldest ${formatAge(oldest)}` : ""}. Placeholders in older conversations can no longer be restored.`}
          last
        >
          <button type="button" class="button danger" onClick={clear}>
            Clear vault
          </button>
        </SettingRow>
      </div>
    </section>
  );
}
