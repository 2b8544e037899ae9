import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING, invoke, listen, open } from '.';
import { installFakeBridge } from '../test/fakeBridge';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it.each([
    ['without arguments', 'get_device_id', undefined, {}],
    ['with arguments', 'start_screen_capture', { displayIndex: 0 }, { displayIndex: 0 }],
  ])('passes the command and its arguments %s', async (_, cmd, args, sent) => {
    const { bridge } = installFakeBridge({ [cmd]: () => 'ok' });
    await expect(invoke(cmd, args)).resolves.toBe('ok');
    expect(bridge.invoke).toHaveBeenCalledWith(cmd, sent);
  });

  it.each([
    ['a string', '223522'],
    ['null', null],
    ['an array', [{ id: 1, width: 1920 }]],
  ])('resolves with the answer as it came: %s', async (_, value) => {
    installFakeBridge({ get_monitors: () => value });
    await expect(invoke('get_monitors')).resolves.toEqual(value);
  });

  it('rejects with the error text the shell gave', async () => {
    installFakeBridge({
      get_file_info: () => {
        throw 'File not found: /nope';
      },
    });
    await expect(invoke('get_file_info', { path: '/nope' })).rejects.toBe('File not found: /nope');
  });

  it('rejects with a clear text outside the Murvex window', async () => {
    await expect(invoke('get_device_id')).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('listen', () => {
  function listenFixture(listenAnswer: () => unknown = () => 7) {
    return installFakeBridge({
      'plugin:event|listen': listenAnswer,
      'plugin:event|unlisten': () => null,
    });
  }

  it('registers the handler with the event plug-in', async () => {
    const { bridge } = listenFixture();
    await listen('screen-frame', () => {});
    const handlerId = bridge.transformCallback.mock.results[0].value;
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:event|listen', {
      event: 'screen-frame',
      target: { kind: 'Any' },
      handler: handlerId,
    });
  });

  it('delivers what the shell sends to the handler', async () => {
    const { bridge } = listenFixture();
    const handler = vi.fn();
    await listen<{ id: string }>('file-complete', handler);
    const handlerId = bridge.transformCallback.mock.results[0].value;
    const first = { event: 'file-complete', id: 7, payload: { id: 'a' } };
    const second = { event: 'file-complete', id: 7, payload: { id: 'b' } };
    bridge.runCallback(handlerId, first);
    bridge.runCallback(handlerId, second);
    expect(handler.mock.calls).toEqual([[first], [second]]);
  });

  it('unlisten removes the subscription in the shell and on the page, once', async () => {
    const { bridge, callbacks } = listenFixture();
    const handler = vi.fn();
    const unlisten = await listen('file-progress', handler);
    const handlerId = bridge.transformCallback.mock.results[0].value;

    unlisten();
    unlisten();

    const unlistens = bridge.invoke.mock.calls.filter(([cmd]) => cmd === 'plugin:event|unlisten');
    expect(unlistens).toEqual([['plugin:event|unlisten', { event: 'file-progress', eventId: 7 }]]);
    expect(bridge.unregisterCallback).toHaveBeenCalledTimes(1);
    expect(bridge.unregisterCallback).toHaveBeenCalledWith(handlerId);
    expect(callbacks.has(handlerId)).toBe(false);
    bridge.runCallback(handlerId, { event: 'file-progress', id: 7, payload: {} });
    expect(handler).not.toHaveBeenCalled();
  });

  it('a refused listen rejects with the text and leaves no callback behind', async () => {
    const { bridge, callbacks } = listenFixture(() => {
      throw 'Command plugin:event|listen not allowed by ACL';
    });
    await expect(listen('screen-frame', () => {})).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    expect(bridge.unregisterCallback).toHaveBeenCalledTimes(1);
    expect(callbacks.size).toBe(0);
  });

  it('a failing unlisten is logged, not thrown', async () => {
    const { bridge } = installFakeBridge({
      'plugin:event|listen': () => 3,
      'plugin:event|unlisten': () => {
        throw 'gone';
      },
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unlisten = await listen('screen-frame', () => {});
    expect(() => unlisten()).not.toThrow();
    await vi.waitFor(() => expect(error).toHaveBeenCalled());
    expect(error.mock.calls[0]).toContain('gone');
    expect(bridge.unregisterCallback).toHaveBeenCalledTimes(1);
  });

  it('rejects with a clear text outside the Murvex window', async () => {
    await expect(listen('screen-frame', () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('open', () => {
  it.each([
    ['one path', { title: 'Pick a file' }, '/home/u/a.txt'],
    ['several paths', { multiple: true }, ['/a', '/b']],
    [
      'cancelled',
      { filters: [{ name: 'Text', extensions: ['txt'] }], defaultPath: '/home/u', directory: false },
      null,
    ],
  ])('hands the options to the dialog plug-in and answers its result: %s', async (_, options, answer) => {
    const { bridge } = installFakeBridge({ 'plugin:dialog|open': () => answer });
    await expect(open(options)).resolves.toEqual(answer);
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:dialog|open', { options });
  });
});
