import type { MouseEvent, ReactNode } from 'react';
import { t, type TextKey } from '../i18n';
import { isShown, matchRoute, navigate, usePath } from '../router';
import { displayName, session } from '../state/session';
import { useStore } from '../state/store';

const ITEMS: readonly { path: string; label: TextKey }[] = [
  { path: '/jobs', label: 'nav.jobs' },
  { path: '/assistant', label: 'nav.assistant' },
  { path: '/spaces', label: 'nav.spaces' },
  { path: '/transfers', label: 'nav.transfers' },
  { path: '/dcc-setup', label: 'nav.dcc' },
  { path: '/settings', label: 'nav.settings' },
];
export const NAV_ITEMS = ITEMS.filter((item) => isShown(matchRoute(item.path)));

/** A link that changes the screen without reloading the page. */
export function Link({ to, className, children }: { to: string; className?: string; children: ReactNode }) {
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(to);
  };
  return (
    <a href={to} className={className} onClick={onClick}>
      {children}
    </a>
  );
}

export function Nav() {
  const path = usePath();
  return (
    <nav className="nav" aria-label={t('nav.label')}>
      {NAV_ITEMS.map((item) => {
        const active = path === item.path || path.startsWith(item.path + '/');
        return (
          <Link key={item.path} to={item.path} className={active ? 'nav-item nav-item-active' : 'nav-item'}>
            {t(item.label)}
          </Link>
        );
      })}
      <Account />
    </nav>
  );
}

function Account() {
  const who = useStore(session);
  const name = displayName(who.user?.user);
  if (!name) return null;
  return (
    <div className="nav-account" data-testid="nav-account">
      <span className="nav-avatar" aria-hidden="true">{name.slice(0, 1).toUpperCase()}</span>
      <span className="nav-account-text">
        <span className="nav-account-name">{name}</span>
        {who.credits != null && <span className="nav-account-credits">{t('account.credits', { credits: who.credits })}</span>}
      </span>
    </div>
  );
}
