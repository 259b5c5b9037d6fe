function ids = engine_ports()
  % The ids of the ports the port objects' compiled engine holds open now.
  % The engine is a private function of the toolbox folder, which no file
  % outside it may call; the current folder's functions are callable,
  % though, so the call is made from the private folder itself.
  back = cd(fullfile(fileparts(which('uartboxport')), 'private'));
  restore = onCleanup(@() cd(back));
  ids = uartboxengine('ports');
end
