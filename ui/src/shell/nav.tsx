import { currentPath } from "../router";
import { advanced, config, status, unreachable } from "../store";
import { ShieldLogo } from "../widgets/icons";
import { StatusBadge } from "../widgets/status_badge";

interface Item {
  label: string;
  path: string;
  advanced: boolean;
}

export const navGroups: { title: string; items: Item[] }[] = [
  {
    title: "Everyday",
    items: [
      { label: "Dashboard", path: "/", advanced: false },
      { label: "Rules", path: "/rules", advanced: false },
      { label: "Behavior", path: "/behavior", advanced: true },
      { label: "Client setup", path: "/setup", advanced: false },
    ],
  },
  {
    title: "More",
    items: [
      { label: "Providers", path: "/providers", advanced: true },
      { label: "Test playground", path: "/playground", advanced: true },
      { label: "Activity", path: "/activity", advanced: true },
      { label: "Vault and privacy", path: "/vault", advanced: true },
      { label: "General", path: "/general", advanced: false },
    ],
  },
];

export function Nav() {
  const showAdvanced = advanced();
  const here = currentPath.value;
  const s = status.value;
  const port = config.value?.settings?.proxy?.port;
  return (
    <nav class="nav" aria-label="Settings sections">
      <div class="brand">
        <ShieldLogo size={28} />
        <span class="brand-name">Kelp</span>
        {s && <span class="brand-version">v{s.version}</span>}
      </div>
      {navGroups.map((g) => (
        <div class="nav-group" key={g.title}>
          <h2 class="nav-title" id={`nav-${g.title}`}>
            {g.title}
          </h2>
          <ul aria-labelledby={`nav-${g.title}`}>
            {g.items
              .filter((i) => showAdvanced || !i.advanced)
              .map((i) => (
                <li key={i.path}>
                  <a href={i.path} aria-current={i.path === here ? "page" : undefined}>
                    {i.label}
                  </a>
                </li>
              ))}
          </ul>
        </div>
      ))}
      <div class="nav-foot">
        <StatusBadge status={s} compact unreachable={unreachable.value !== null} />
        {port !== undefined && <span class="mono port">127.0.0.1:{port}</span>}
      </div>
    </nav>
  );
}
