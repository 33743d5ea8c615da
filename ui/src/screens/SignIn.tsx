import { useEffect, useRef, useState, type FormEvent } from 'react';
import { errorText, retryAfter } from '../frame/errorText';
import { formatWait, t } from '../i18n';
import { invoke } from '../ipc';
import { lastUserName, sessionEndReason, signIn } from '../state/session';
import { useStore } from '../state/store';

const RESET_URL = 'https://plovermantic.example/account/reset-password';

/** Counts down to a moment; zero once it has passed. */
function useCountdown(until: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until <= Date.now()) return;
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [until]);
  return Math.max(0, Math.ceil((until - now) / 1000));
}

/** What the form lacks before it can be sent, in words; null when both fields are filled. */
export function signInProblem(username: string, password: string): string | null {
  if (username.trim() === '') return t('signin.needUser');
  if (password === '') return t('signin.needPassword');
  return null;
}

export function SignInScreen() {
  // After a session ended by itself the user name is there already: only the password is asked.
  const [username, setUsername] = useState(() => lastUserName.get());
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [until, setUntil] = useState(0);
  const waitLeft = useCountdown(until);
  const ended = useStore(sessionEndReason);
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);

  useEffect(() => (lastUserName.get() ? passRef : userRef).current?.focus(), []);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || waitLeft > 0) return;
    // An empty field is said here; the farm would only answer that the pair is wrong.
    const missing = signInProblem(username, password);
    if (missing) {
      setError(missing);
      (missing === t('signin.needUser') ? userRef : passRef).current?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await signIn(username, password, remember);
    } catch (err) {
      setError(err);
      const secs = retryAfter(err);
      setUntil(secs ? Date.now() + secs * 1000 : 0);
      setBusy(false);
    }
  };

  return (
    <main className="signin">
      <form className="signin-card" onSubmit={submit} noValidate aria-labelledby="signin-title">
        <div className="signin-brand" aria-hidden="true">
          <span className="brand-mark" />
        </div>
        <h1 id="signin-title" className="signin-title">{t('signin.title')}</h1>
        <p className="signin-subtitle">{t('signin.subtitle')}</p>
        {ended && !error && <p className="signin-ended" role="status" data-testid="signin-ended">{t(ended)}</p>}
        <label className="field">
          <span className="field-label">{t('signin.username')}</span>
          <input ref={userRef} name="username" autoComplete="username" value={username}
            onChange={(e) => setUsername(e.target.value)} disabled={busy} />
        </label>
        <label className="field">
          <span className="field-label">{t('signin.password')}</span>
          <input ref={passRef} name="password" type="password" autoComplete="current-password" value={password}
            onChange={(e) => setPassword(e.target.value)} disabled={busy} />
        </label>
        <label className="check">
          <input type="checkbox" name="remember" checked={remember} onChange={(e) => setRemember(e.target.checked)}
            disabled={busy} />
          <span>{t('signin.remember')}</span>
        </label>
        <div className="form-error-slot">
          {error != null && (
            <div className="form-error" role="alert" data-testid="signin-error">
              <span>{errorText(error)}</span>
              {waitLeft > 0 && <span className="form-error-wait"> {t('signin.wait', { time: formatWait(waitLeft) })}</span>}
            </div>
          )}
        </div>
        <button type="submit" className="btn btn-primary btn-wide" disabled={busy || waitLeft > 0}>
          {busy ? t('signin.busy') : waitLeft > 0 ? formatWait(waitLeft) : t('signin.submit')}
        </button>
        <button type="button" className="btn-link" onClick={() => invoke('open_external', { url: RESET_URL }).catch(setError)}>
          {t('signin.forgot')}
        </button>
      </form>
    </main>
  );
}
