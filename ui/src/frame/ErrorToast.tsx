import { t, useLocale } from '../i18n';
import { errorText } from './errorText';
import { dismissToast, useToasts } from './toasts';

interface ErrorToastProps {
  error: unknown;
  onClose?: () => void;
}

/** One error; the text is a React text node, so markup in a message shows as typed. */
export function ErrorToast({ error, onClose }: ErrorToastProps) {
  return <ToastView text={errorText(error)} onClose={onClose} />;
}

function ToastView({ text, onClose, kind = 'error' }: { text: string; onClose?: (() => void) | undefined; kind?: 'error' | 'info' }) {
  return (
    <div className={`toast toast-${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      <span className="toast-text">{text}</span>
      {onClose && (
        <button type="button" className="toast-close" aria-label={t('frame.dismiss')} onClick={onClose}>
          ×
        </button>
      )}
    </div>
  );
}

/** The toasts, in a strip of their own below the screens: they never lie over a control. */
export function ToastHost() {
  const toasts = useToasts();
  // A toast is put into words as it shows, in the language shown now.
  useLocale();
  return (
    <div className="toast-host" aria-live="assertive" data-testid="toast-host">
      {toasts.map((toast) => (
        <ToastView key={toast.id} text={toast.text} kind={toast.kind ?? 'error'} onClose={() => dismissToast(toast.id)} />
      ))}
    </div>
  );
}
