// The server this build talks to; a deployment sets it at build time (MURVEX_SIGNALING_URL in CMake).
const fromBuild: string | undefined = import.meta.env.VITE_MURVEX_SIGNALING_URL;

export const defaultSignalingUrl: string =
  fromBuild !== undefined && fromBuild !== '' ? fromBuild : 'ws://127.0.0.1:9090';
