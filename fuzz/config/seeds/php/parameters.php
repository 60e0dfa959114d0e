<?php return array (
  'parameters' =>
  array (
    'database_host' => '127.0.0.1',
    'database_port' => '',
    'database_name' => 'prestashop',
    'database_user' => 'root',
    'database_password' => 'p\'a\\ss%%word',
    'database_prefix' => 'ps_',
    'cookie_key' => 'abc',
    'cookie_iv' => 'IVIVIVIV',
    'new_cookie_key' => 'def00000',
  ),
);
