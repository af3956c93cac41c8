// The desk panel's picture: the setting that names it and the file dialog that chooses it.
export const DESK_PANEL_ID = 'desk';
export const DESK_PHOTO_KEY = 'desk.photo.path';
export const DESK_PHOTO_FILTERS = [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'avif'] }];
