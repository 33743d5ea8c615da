// Automatic downloads and a job's local output: the native answers as the
// page reads them, and the texts made of them.
import { formatBytes } from '../format';
import { t } from '../i18n';
import { invoke } from '../ipc';
import type { KeysSummary } from './runs';

export type AutoDownloadMode = 'ticked' | 'all_from_this_machine';

export interface AutoDownloadConfig {
  enabled: boolean;
  destFolder: string | null;
  mode: AutoDownloadMode;
  modeChosen: boolean;
}

export interface AutoDownloadJobState {
  optedIn: boolean;
  optedOut: boolean;
  fromThisMachine: boolean;
  willDownload: boolean;
  mode: AutoDownloadMode;
  modeChosen: boolean;
}

export interface LocalCounts {
  present: boolean;
  dir: string | null;
  files: number;
  bytes: number;
  filesCapped: boolean;
}

export interface OutputDirEntry {
  jobId: number;
  folder: string;
  dir: string;
  files: number;
  bytes: number;
  partial: boolean;
}

export interface OutputDirsScan {
  entries: OutputDirEntry[];
  truncated: boolean;
}


export const getConfig = () => invoke<AutoDownloadConfig>('auto_download_config_get');
export const setConfig = (enabled: boolean, destFolder: string | null) =>
  invoke<null>('auto_download_config_set', { enabled, destFolder });
export const setMode = (mode: AutoDownloadMode) => invoke<null>('auto_download_mode_set', { mode });
export const getJobState = (backendJobId: number) =>
  invoke<AutoDownloadJobState>('auto_download_job_get', { backendJobId });
export const setJobTicked = (backendJobId: number, optedIn: boolean) =>
  invoke<null>('auto_download_job_set', { backendJobId, optedIn });
export const setJobOptOut = (backendJobId: number, optedOut: boolean) =>
  invoke<null>('auto_download_job_opt_out', { backendJobId, optedOut });
export const jobOutputPrefix = (backendJobId: number) => invoke<string>('job_output_prefix', { backendJobId });
export const jobOutputDir = (backendJobId: number, sceneName: string | null) =>
  invoke<{ dir: string; folderName: string }>('job_output_dir', { backendJobId, sceneName });
export const localCounts = (backendJobId: number, sceneName: string | null) =>
  invoke<LocalCounts>('output_local_counts', { backendJobId, sceneName });
export const scanOutputDirs = () => invoke<OutputDirsScan>('output_dirs_scan');
export const logDir = () => invoke<string | null>('log_dir_get');
export const openLogDir = () => invoke<null>('open_log_dir');
export const reveal = (path: string) => invoke<null>('reveal_in_folder', { path });

/** What is in the job's folder, in one line. */
export function countsText(c: LocalCounts): string {
  if (!c.present) return t('output.nothingYet');
  const files = c.filesCapped ? t('output.filesCapped') : c.files;
  return t('output.counts', { files, bytes: formatBytes(c.bytes) });
}

/** The lines that tell what a "Choose files" download did. */
export function summaryLines(s: KeysSummary): string[] {
  const lines: string[] = [];
  lines.push(s.jobId == null ? t('output.summary.nothing') : t('output.summary.fetching', { n: s.totalFiles }));
  if (s.alreadyHere > 0) lines.push(t('output.summary.already', { n: s.alreadyHere }));
  if (s.missing.length > 0) lines.push(t('output.summary.missing', { n: s.missing.length }));
  if (s.truncated) lines.push(t('output.summary.truncated'));
  return lines;
}
