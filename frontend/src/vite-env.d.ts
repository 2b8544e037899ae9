/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_MURVEX_SIGNALING_URL?: string;
}
