import { describe, expect, it, vi } from 'vitest';
import { matchRoute, navigate, startRouter, subscribe, type Route } from './router';

describe('route table', () => {
  it.each<[string, Route]>([
    ['/jobs', { name: 'jobs' }],
    ['/jobs/12', { name: 'job', jobId: 12 }],
    ['/jobs/1', { name: 'job', jobId: 1 }],
    ['/jobs/999999999999', { name: 'job', jobId: 999999999999 }],
    ['/assistant', { name: 'assistant' }],
    ['/spaces', { name: 'spaces' }],
    ['/transfers', { name: 'transfers' }],
    ['/dcc-setup', { name: 'dcc-setup' }],
    ['/settings', { name: 'settings' }],
  ])('%s', (path, route) => {
    expect(matchRoute(path)).toEqual(route);
  });

  it.each([
    '/jobs/0',
    '/jobs/012',
    '/jobs/1234567890123',
    '/jobs/12/',
    '/jobs/12x',
    '/jobs/',
    '/Jobs',
    '/settings/',
    '/nowhere',
    '/toString',
    '/__proto__',
    '',
  ])('%s is not a screen', (path) => {
    expect(matchRoute(path)).toEqual({ name: 'not-found', path });
  });
});

describe('history', () => {
  it('opens the default screen on the empty path, pushes, and follows back', () => {
    window.history.replaceState(null, '', '/');
    const seen: string[] = [];
    const un = subscribe(() => seen.push(window.location.pathname));
    startRouter();
    expect(window.location.pathname).toBe('/spaces');

    const before = window.history.length;
    navigate('/jobs/12');
    expect(window.location.pathname).toBe('/jobs/12');
    expect(window.history.length).toBe(before + 1);
    navigate('/jobs/12');
    expect(window.history.length).toBe(before + 1);

    const onPop = vi.fn();
    const un2 = subscribe(onPop);
    window.history.replaceState(null, '', '/settings');
    window.dispatchEvent(new PopStateEvent('popstate'));
    expect(onPop).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(['/spaces', '/jobs/12', '/settings']);
    un();
    un2();
  });
});
