import { useEffect, useRef, useState } from "preact/hooks";
import { formatBytes } from "../format";
import { percent } from "../page_logic";
import { toast } from "../store";
import { ProgressBar, errorMessage, usePoll } from "./controls";

export interface Job {
  downloading: boolean;
  done_bytes: number;
  total_bytes: number;
  error: string | null;
}

// The state of a downloadable component (the name model, the PDF reader): read when shown, again
// every 500 ms while a download runs, with one toast when the download ends.
export function useDownloadable<V extends { job: Job }>(read: () => Promise<unknown>, installed: string) {
  const [view, setView] = useState<V | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const wasDownloading = useRef(false);
  const show = (v: V) => {
    if (wasDownloading.current && !v.job.downloading) {
      if (v.job.error) toast.error(`Download failed: ${v.job.error}`);
      else toast.ok(installed);
    }
    wasDownloading.current = v.job.downloading;
    setView(v);
    setFailure(null);
  };
  const reload = () => read().then((v) => show(v as V), (e) => setFailure(errorMessage(e)));
  useEffect(() => void reload(), []);
  usePoll(view?.job.downloading === true, 500, reload);
  // Runs a download or a removal and shows its answer.
  const call = async (run: () => Promise<unknown>, ok?: string) => {
    try {
      show((await run()) as V);
      if (ok) toast.ok(ok);
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };
  return { view, failure, reload, call };
}

// The first three cases of a component's status area, or null when the page draws the rest.
export function EarlyStatus(props: {
  view: { install: { supported: boolean }; job: Job } | null;
  failure: string | null;
  unsupported: string;
  progress: string;
}) {
  const { view, failure } = props;
  if (failure !== null) return <p class="hint">{failure}</p>;
  if (!view) return <p class="hint">Checking…</p>;
  if (!view.install.supported) return <p class="hint">{props.unsupported}</p>;
  if (view.job.downloading) {
    return (
      <div class="download">
        <ProgressBar label={props.progress} value={percent(view.job.done_bytes, view.job.total_bytes)} />
        <p class="hint">
          Downloading… {formatBytes(view.job.done_bytes)} of {formatBytes(view.job.total_bytes)}
        </p>
      </div>
    );
  }
  return null;
}

export const needsEarly = (view: { install: { supported: boolean }; job: Job } | null, failure: string | null) =>
  failure !== null || !view || !view.install.supported || view.job.downloading;
